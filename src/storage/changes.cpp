/*
 * Holds the change count in one atomic; the acquire load pairs with the release in the increment.
 */
#include "storage/changes.hpp"

namespace storage {

namespace {
std::atomic<std::uint64_t> epoch{1};
}  // namespace

std::uint64_t layout_epoch() { return epoch.load(std::memory_order_acquire); }

namespace detail {
void note_layout_change() { epoch.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace detail

}  // namespace storage
