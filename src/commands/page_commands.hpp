// The page strip's commands on the current layout: list, create (at most 8 pages), rename, delete
// (never the only page; its buttons go with it) and reorder. Each edit signals phones and emits
// `pages-changed`; a deletion also emits `buttons-changed`.
#pragma once
#include "commands/dispatcher.hpp"

namespace commands {

// list_pages, create_page, rename_page, delete_page, reorder_pages
void register_page_commands(Catalogue& cat);

}  // namespace commands
