// Files that only their user may read: folders made (and kept) 0700 with their files 0600, and a
// process whose new files are private while the programs it starts keep the user's own file mode.
#pragma once
#include <filesystem>
#include <memory>

#include "platform/services.hpp"
#include "util/result.hpp"

namespace platform::linux_impl {

// Creates `folder` and its missing parents (each new one 0700), then makes the folder and everything
// of this user's beneath it private: folders 0700, other files 0600. Links are neither followed nor
// changed; what belongs to someone else is left as it is.
util::Result<void> make_private_tree(const std::filesystem::path& folder);

// From here on the files this process creates are private (umask 077). Programs started through the
// returned opener get the mask the process had before, so that their files are as the user expects.
std::unique_ptr<Opener> create_files_privately(std::unique_ptr<Opener> opener);

}  // namespace platform::linux_impl
