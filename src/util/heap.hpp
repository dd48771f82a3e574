// The program's malloc settings, shared with the benchmarks so that they measure the same heap.
#pragma once

namespace util {

// Blocks up to 4 MiB come from the heap and a free heap top of up to 8 MiB is kept: a parse of a
// large layout reuses the pages of the one before instead of mapping and faulting in fresh ones.
// Larger blocks (a big icon) are mapped and go back to the system when freed. Two arenas are plenty
// for a program that mostly waits: one per thread would each keep pages.
void tune_heap();

}  // namespace util
