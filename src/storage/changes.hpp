// A process-wide count of committed changes to the layout's tables (pages, buttons, settings), so
// that a cache of the layout can tell it is stale without asking the database. Every connection of
// every pool counts its own writes; the count moves once the work that made them is done.
#pragma once
#include <atomic>
#include <cstdint>

namespace storage {

std::uint64_t layout_epoch();

namespace detail {
void note_layout_change();
}  // namespace detail

}  // namespace storage
