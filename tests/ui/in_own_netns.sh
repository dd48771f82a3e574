#!/usr/bin/env bash
# Runs a window test in a network namespace of its own (loopback only), so that its program's phone
# link on port 8765 meets no other program on this machine. Without root it runs as it is.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  export VORPANE_OWN_NETNS=1  # tests that change interfaces run only here
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then exec unshare --net "$0" --inside "$@"; fi
exec "$@"
