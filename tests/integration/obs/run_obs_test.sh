#!/usr/bin/env bash
# Starts a real OBS Studio in a network namespace of its own (it listens on every interface and
# looks for updates at start) from a throwaway HOME, and runs the OBS test binary beside it.
# Usage: run_obs_test.sh <obs_live_test binary>. Exit 77 (skipped) when not root, without OBS or
# without a display.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
  command -v obs >/dev/null || { echo "skipped: obs-studio is not installed"; exit 77; }
  [ -n "${DISPLAY:-}" ] || { echo "skipped: no display (run under scripts/with-desktop)"; exit 77; }
  exec unshare --net "$0" --inside "$@"
fi
binary="$2"

ip link set lo up
home="$(mktemp -d /tmp/vorpane-obs-home.XXXXXX)"
chmod 700 "$home"
obs_pid=""
cleanup() {
  if [ -n "$obs_pid" ]; then kill -9 "$obs_pid" 2>/dev/null || true; wait "$obs_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

port=4455
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
mkdir -p "$home/.config/obs-studio"
cat > "$home/.config/obs-studio/global.ini" <<INI
[General]
FirstRun=true
LastVersion=999999999
EnableAutoUpdates=false
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=$port
AlertsEnabled=false
AuthRequired=true
ServerPassword=$password
INI

HOME="$home" XDG_CONFIG_HOME="$home/.config" obs --minimize-to-tray --multi --disable-updater \
  --disable-missing-files-check >"$home/obs.log" 2>&1 &
obs_pid=$!

# Until OBS listens or has ended: one that never gets there is a hang for ctest's time-out.
up=""
while kill -0 "$obs_pid" 2>/dev/null; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  sleep 0.2
done
if [ -z "$up" ]; then
  echo "OBS ended before it listened on $port; its log:"
  tail -40 "$home/obs.log"
  exit 1
fi

status=0
OBS_PORT="$port" OBS_PASSWORD="$password" OBS_PID="$obs_pid" "$binary" || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- OBS log ----"
  tail -40 "$home/obs.log"
fi
exit "$status"
