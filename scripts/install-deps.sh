#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Orvalis Host needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail
source "$(dirname "$0")/as_root.sh"

packages=(
  # toolchain and test frameworks
  build-essential cmake g++ pkg-config git ccache ninja-build mold
  libgtest-dev libgmock-dev libbenchmark-dev
  # libFuzzer targets (clang 14 cannot compile std::expected against GCC 12's library)
  clang-16 libclang-rt-16-dev
  # libraries of the portable core
  libboost-dev libssl-dev libnats-dev libargon2-dev libicu-dev libjpeg62-turbo-dev nlohmann-json3-dev
  # X11 capture and input
  libx11-dev libxext-dev libxtst-dev libxdamage-dev libxfixes-dev libxkbcommon-dev xvfb x11-utils
  # Wayland capture and input through GNOME's compositor (GDBus from libglib2.0-dev, frames over PipeWire),
  # and the headless GNOME desktop of its tests: mutter, PipeWire, WirePlumber, a GTK probe window
  libglib2.0-dev libpipewire-0.3-dev mutter pipewire pipewire-bin wireplumber dbus libglib2.0-bin
  python3-gi gir1.2-gtk-3.0
  # the desktop portals that other compositors serve through, tested with their GNOME back end
  xdg-desktop-portal xdg-desktop-portal-gnome
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # the SCTP plugin rebuilt from Debian's source (scripts/build-sctp-plugin.sh)
  dpkg-dev meson patchelf
  # the second WebRTC stack (ORVALIS_PEER_STACK=pion): Go's, built into a C archive
  golang-go golang-github-pion-webrtc.v3-dev
  # services and tools of the local set-up and the tests
  coturn nats-server haproxy openssl iproute2 util-linux procps python3 xdotool
  # the browser viewer: built with node, tested in Chromium
  chromium fonts-dejavu-core libnss3-tools
)
# Node and npm: Debian's, unless a node with its own npm is there already.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
    echo "install-deps: run as root, or install sudo, to install: ${missing[*]}" >&2
    exit 1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser viewer's npm packages, as package-lock.json names them.
bash "$(dirname "$0")/install-web-deps.sh"
