// Every phone, relay client and pending connection holds a descriptor: the usual soft limit of 1,024
// is far below what the hard limit allows, so the program raises it at start.
#pragma once

namespace util {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit in force afterwards.
long raise_descriptor_limit();

}  // namespace util
