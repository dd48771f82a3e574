// The default buttons of a new layout (play/pause, the file manager, previous, next) and the
// once-per-layout seeding that puts them on its first page and adds an empty second page.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "storage/pool.hpp"
#include "storage/records.hpp"

namespace storage {

// The four presets with labels in the current back-end language (page id unset, position 0..3).
// The file-manager preset opens the home folder: action "launch" with its path.
std::vector<ButtonDef> default_presets();
// "preset-" + layout key + "-" + position.
std::string preset_id(std::string_view layout_key, int position);

namespace sync {
// Once per layout (flag "default_presets_seeded_v3_<key>" = "true"): up to min(cols*rows, 4)
// presets on the first page and a second page named "2" in one transaction; a layout whose first
// page already holds buttons is only marked. An unparsable key is left alone (success).
Result<void> seed_default_presets(const Pool& pool, std::string_view layout_key);
}  // namespace sync

}  // namespace storage
