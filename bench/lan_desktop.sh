#!/usr/bin/env bash
# Runs a command as a user's desktop has it: in a network namespace of its own with a LAN address
# (port 8765 is then the program's alone, and the QR code has an address), a system D-Bus and
# avahi-daemon answering mDNS there, under scripts/with-desktop. Needs root. The daemons are stopped
# by their PIDs when the command ends.
#   bench/lan_desktop.sh build/release/bench/bench_startup [program ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${VORPANE_LAN_NS:-}" ]; then
  exec env VORPANE_LAN_NS=1 unshare --net --mount -- "$0" "$@"
fi
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up multicast on
ip link add lan0 type veth peer name lan1
ip addr add 10.77.0.2/24 dev lan0
ip link set lan1 up
ip link set lan0 up multicast on
dbus-daemon --system --fork --print-pid=3 3>/run/dbus.pid
avahi-daemon -D --no-chroot
stop() {
  avahi-daemon -k 2>/dev/null || true
  kill "$(cat /run/dbus.pid)" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 50); do avahi-daemon --check && break; sleep 0.1; done
"$here/../scripts/with-desktop" "$@"
