/*
 * Lifts the soft descriptor limit to the hard one; a refused raise reports the old value, an
 * unreadable or infinite limit -1.
 */
#include "util/fd_limit.hpp"

#include <sys/resource.h>

namespace util {

long raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

}  // namespace util
