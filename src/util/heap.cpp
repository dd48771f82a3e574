/*
 * Setting these thresholds also turns off glibc's dynamic adjustment of them.
 */
#include "util/heap.hpp"

#include <malloc.h>

namespace util {

void tune_heap() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace util
