#!/usr/bin/env bash
# Builds GStreamer's SCTP plugin (the data channel's transport under
# webrtcbin) from the Debian source of the very version installed here, with
# our patches in scripts/patches/gst-sctp-*.patch, and puts it in OUT_DIR:
#
#   bash scripts/build-sctp-plugin.sh OUT_DIR
#
#   OUT_DIR/libgstsctp.so          the plugin, loaded by the host in place of the system's
#   OUT_DIR/libgstsctp.so.system   the system plugin it stands in for: path, size, mtime
#
# The source is the installed version's. Some mirrors carry the security
# suite's binary packages but not its sources; then another version's source
# of the same upstream release stands in, but only if that version's own
# binary plugin has the same GNU build ID as the installed one (the same code:
# the security update did not touch this plugin). Otherwise the build fails.
#
# The host loads the plugin only while the system plugin is still the one
# recorded here, so a later security update of the package is never shadowed
# by an older build: after an update the host uses the system's plugin until
# the next build makes this one again. It loads only the bytes made here (CMake
# compiles the plugin's SHA-256 into the programs), and only from a folder and
# file of root or the running user that no one else may write to: the plugin
# and its folder are left writable by their owner alone.
#
# Built plugins are cached outside the checkout, keyed by the package version
# and the patches (ORVALIS_SCTP_CACHE, default ~/.cache/orvalis-sctp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/debian-source.sh"
out=${1:?usage: build-sctp-plugin.sh OUT_DIR}
cache=${ORVALIS_SCTP_CACHE:-$HOME/.cache/orvalis-sctp}
package=gstreamer1.0-plugins-bad
source_package=gst-plugins-bad1.0

log() { printf '[build-sctp-plugin] %s\n' "$*" >&2; }

system_plugin=$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstsctp.so
[[ -f $system_plugin ]] || { log "no system SCTP plugin at $system_plugin (package $package)"; exit 1; }
version=$(dpkg-query -W -f='${Version}' "$package")
patches=("$root"/scripts/patches/gst-sctp-*.patch)
key=$version-$(cat "${patches[@]}" | sha256sum | cut -c1-12)
built=$cache/$key/libgstsctp.so

build_id() { readelf -n "$1" | awk '/Build ID:/ { print $3 }'; }

# Unpacks into WORK/src the source of the installed version, or of a version
# whose plugin is the installed one's code (see above).
fetch_source() {
  local work=$1 conf candidate upstream=${version%-*} installed_id
  debian_source "$cache" "$source_package" "$version" "$work/src" 2>"$work/fetch.log" && return
  log "the source of $version is not on this mirror; looking for a version with the same plugin"
  conf=$(private_apt "$cache")
  installed_id=$(build_id "$system_plugin")
  for candidate in $(APT_CONFIG=$conf apt-cache showsrc "$source_package" | awk '/^Version:/ { print $2 }' |
                     sort -Vr | uniq); do
    [[ $candidate != "$version" && ${candidate%-*} == "$upstream" ]] || continue
    rm -rf "$work/deb" && mkdir -p "$work/deb"
    (cd "$work/deb" && apt-get download -qq "$package=$candidate" 2>/dev/null) || continue
    dpkg-deb -x "$work"/deb/*.deb "$work/deb/root"
    if [[ $(build_id "$(find "$work/deb/root" -name libgstsctp.so)") == "$installed_id" ]]; then
      log "using the source of $candidate: its plugin has the installed one's build ID $installed_id"
      debian_source "$cache" "$source_package" "$candidate" "$work/src"
      return
    fi
  done
  cat "$work/fetch.log" >&2
  log "no source of the installed plugin's code ($package $version) is reachable;"
  log "configure with -DORVALIS_TUNED_SCTP=OFF to build with the system's plugin alone"
  exit 1
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9   # build trees configured side by side share the cache

if [[ ! -f $built ]]; then
  start=$(date +%s)
  log "building the SCTP plugin of $source_package $version"
  work=$cache/work
  rm -rf "$work" && mkdir -p "$work"
  fetch_source "$work"
  src=$(echo "$work"/src/"$source_package"-*/)
  for patch in "${patches[@]}"; do patch -d "$src" -p1 --quiet <"$patch"; done
  # Only the plugin and what it links are built; every other feature is off.
  # Debian's own compiler and linker flags (optimisation and hardening), as
  # the package was built with.
  CFLAGS="$(dpkg-buildflags --get CFLAGS)" CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  meson setup "$work/build" "$src" --buildtype=plain -Dauto_features=disabled -Dsctp=enabled \
    -Dsctp-internal-usrsctp=enabled -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled \
    -Dnls=disabled -Dorc=disabled -Dgpl=disabled >"$work/setup.log" ||
    { cat "$work/setup.log" >&2; exit 1; }
  ninja -C "$work/build" ext/sctp/libgstsctp.so >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
  mkdir -p "$(dirname "$built")"
  cp "$work/build/ext/sctp/libgstsctp.so" "$built.new"
  # The build tree's run path would point at its own copy of the plugin's
  # library; the system's is the one webrtcbin uses.
  patchelf --remove-rpath "$built.new"
  mv "$built.new" "$built"
  rm -rf "$work"
  log "built in $(( $(date +%s) - start )) s"
fi

mkdir -p "$out"
chmod go-w "$out"
cp "$built" "$out/libgstsctp.so.new"
chmod go-w "$out/libgstsctp.so.new"
mv "$out/libgstsctp.so.new" "$out/libgstsctp.so"
stat -c '%n %s %Y' "$system_plugin" >"$out/libgstsctp.so.system"
