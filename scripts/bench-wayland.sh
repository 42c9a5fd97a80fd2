#!/usr/bin/env bash
# The Wayland desktop beside the X11 one on the same 1920x1080 moving picture
# (the probe window of the tests with its moving box): time to the first
# frame, and processor time per frame of the host's capture-to-JPEG path and
# of the compositor (mutter, headless, software read-back) or X server (Xvfb,
# MIT-SHM), each also without any capture. Uses build-test/ unless given a
# build folder.
#   scripts/bench-wayland.sh [BUILD] [--seconds S] [--fps N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-test
[[ ${1:-} != --* && -n ${1:-} ]] && { build=$1; shift; }
args=("$@")
bench=$PWD/$build/bench/orvalis-bench
probe=$PWD/tests/platform/wayland/probe_window.py
cpu_of() {  # SECONDS PID: percent of one core used by PID over the window
  local a b h; h=$(getconf CLK_TCK)
  a=$(awk '{print $14+$15}' "/proc/$2/stat"); sleep "$1"; b=$(awk '{print $14+$15}' "/proc/$2/stat")
  echo $(((b - a) * 100 / h / $1))
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cpus"

# GNOME: the headless desktop of the tests, its probe moving.
coproc GNOME { ORVALIS_PROBE_ARGS=--animate bash tests/platform/wayland/headless_gnome.sh; }
read -r ready bus runtime display _ _ <&"${GNOME[0]}"
[[ $ready == READY ]] || { echo "headless GNOME did not start"; exit 1; }
mutter_pid=
for e in /proc/[0-9]*/environ; do
  p=${e#/proc/}; p=${p%/environ}
  [[ $(cat "/proc/$p/comm" 2>/dev/null) == mutter ]] && grep -qz "^XDG_RUNTIME_DIR=$runtime$" "$e" 2>/dev/null && mutter_pid=$p
done
sleep 2
echo "mutter without capture: $(cpu_of 5 "$mutter_pid")% of one core"
env -u DISPLAY XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" \
  XDG_RUNTIME_DIR="$runtime" "$bench" desktop-cpu --server-pid "$mutter_pid" "${args[@]}"
kill "$GNOME_PID" 2>/dev/null; wait "$GNOME_PID" 2>/dev/null || true

# X11: Xvfb of the same size, the same probe through GTK's X11 back end.
for n in $(seq 90 130); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break; done
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
fifo=$(mktemp -u); mkfifo "$fifo"
trap 'kill $xvfb ${xprobe:-} 2>/dev/null; rm -f "$fifo"' EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
DISPLAY=":$n" GDK_BACKEND=x11 NO_AT_BRIDGE=1 /usr/bin/python3 "$probe" "$fifo" --animate >/dev/null 2>&1 &
xprobe=$!
sleep 3
echo "Xvfb without capture: $(cpu_of 5 "$xvfb")% of one core"
env -u WAYLAND_DISPLAY XDG_SESSION_TYPE=x11 DISPLAY=":$n" "$bench" desktop-cpu --server-pid "$xvfb" "${args[@]}"
