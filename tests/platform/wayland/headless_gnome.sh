#!/usr/bin/env bash
# Starts a headless GNOME desktop of its own: a private session bus and runtime
# folder, PipeWire with WirePlumber, mutter with one 1920x1080 virtual monitor
# and a full-screen probe window (probe_window.py). Prints one line
#   READY <bus address> <runtime folder> <wayland display> <probe log> <probe commands>
# and keeps everything up until its standard input closes; then it stops what
# it started, including what D-Bus activation started for it.
#   ORVALIS_PROBE_ARGS   extra arguments for the probe (--animate)
#   ORVALIS_PLAIN_US     1: the plain US layout
#   ORVALIS_PORTAL       1: xdg-desktop-portal with its GNOME back end too, the
#                        desktop portals that other compositors serve through
set -u
here=$(cd "$(dirname "$0")" && pwd)
w=$(mktemp -d /tmp/orvalis-gnome.XXXXXX)
chmod 755 "$w"
pids=()
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  # Whatever still carries our runtime folder in its environment was started
  # for us. One grep reads every process's environment: a grep for each
  # process can take tens of seconds on a busy machine running hundreds.
  local e p
  for e in $(grep -lz "^XDG_RUNTIME_DIR=$w/run$" /proc/[0-9]*/environ 2>/dev/null); do
    p=${e#/proc/}; p=${p%/environ}
    kill "$p" 2>/dev/null
  done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$w"
}
trap stop_all EXIT
fail() { echo "FAILED $*"; for f in "$w"/*.log; do echo "--- $f"; tail -5 "$f"; done; exit 1; }
wait_for() {  # seconds, condition
  local t=$(($1 * 10)); shift
  for ((i = 0; i < t; i++)); do eval "$@" && return 0; sleep 0.1; done
  return 1
}
tools="dbus-daemon pipewire wireplumber mutter"
portal=/usr/libexec/xdg-desktop-portal portal_gnome=/usr/libexec/xdg-desktop-portal-gnome
if [[ ${ORVALIS_PORTAL:-0} == 1 ]]; then tools="$tools $portal $portal_gnome"; fi
for tool in $tools; do
  command -v $tool >/dev/null || { echo "MISSING $tool"; exit 2; }
done

export XDG_RUNTIME_DIR=$w/run XDG_CONFIG_HOME=$w/config XDG_STATE_HOME=$w/state XDG_CACHE_HOME=$w/cache
export XDG_DATA_HOME=$w/data HOME=$w/home
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
unset DISPLAY WAYLAND_DISPLAY
# mutter asks for the "us" layout; a user copy of its symbols whose default is
# the variant English (intl., with AltGr dead keys) stands in for a user who
# chose that layout: é, ö and the like on the AltGr level.
if [[ ${ORVALIS_PLAIN_US:-0} != 1 ]]; then
  mkdir -p "$XDG_CONFIG_HOME/xkb/symbols"
  sed -e '1s/^default //' /usr/share/X11/xkb/symbols/us |
    awk '/^xkb_symbols "altgr-intl"/ { prev = "default " prev } NR > 1 { print prev } { prev = $0 } END { print prev }' \
      >"$XDG_CONFIG_HOME/xkb/symbols/us"
fi
read -r bus buspid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
[[ -n ${buspid:-} ]] || fail "dbus-daemon"
pids+=("$buspid")
export DBUS_SESSION_BUS_ADDRESS=$bus
pipewire >"$w/pipewire.log" 2>&1 & pids+=($!)
wait_for 10 "[ -S $XDG_RUNTIME_DIR/pipewire-0 ]" || fail "pipewire"
wireplumber >"$w/wireplumber.log" 2>&1 & pids+=($!)
display=wayland-orvalis
mutter --headless --wayland --no-x11 --virtual-monitor 1920x1080 --wayland-display $display \
  >"$w/mutter.log" 2>&1 & pids+=($!)
wait_for 30 "gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop --object-path /org/gnome/Mutter/RemoteDesktop >/dev/null 2>&1" ||
  fail "mutter"
wait_for 10 "[ -S $XDG_RUNTIME_DIR/$display ]" || fail "wayland socket"
mkfifo "$w/probe.in"
WAYLAND_DISPLAY=$display GDK_BACKEND=wayland /usr/bin/python3 "$here/probe_window.py" "$w/probe.in" \
  ${ORVALIS_PROBE_ARGS:-} >"$w/probe.log" 2>"$w/probe.err" & pids+=($!)
wait_for 30 "grep -q '^MAPPED' $w/probe.log" || fail "probe window"
if [[ ${ORVALIS_PORTAL:-0} == 1 ]]; then
  # The back end draws its dialogs on mutter's display; the portal picks its
  # back end by the desktop's name.
  XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=$display GDK_BACKEND=wayland $portal_gnome >"$w/portal-gnome.log" 2>&1 & pids+=($!)
  wait_for 30 "gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.gnome --object-path /org/freedesktop/portal/desktop >/dev/null 2>&1" ||
    fail "xdg-desktop-portal-gnome"
  XDG_CURRENT_DESKTOP=GNOME $portal >"$w/portal.log" 2>&1 & pids+=($!)
  wait_for 30 "gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop 2>/dev/null | grep -q org.freedesktop.portal.RemoteDesktop" ||
    fail "xdg-desktop-portal"
fi
echo "READY $bus $XDG_RUNTIME_DIR $display $w/probe.log $w/probe.in"
cat >/dev/null
