// The fetch helper: one bounded GET for the back end, which reads the answer from its output.
#include <unistd.h>

#include "util/fetch.hpp"

int main(int argc, char** argv) { return util::fetch::serve_child(argc, argv, STDOUT_FILENO); }
