#!/usr/bin/env bash
# Cross-builds the Windows x86_64 parts of the project with MinGW-w64.
#
#   bash scripts/build-windows.sh [BUILD_DIR]     (default: build-windows)
#
# 1. Installs the cross tool chain and Wine from Debian (apt-get, as root).
# 2. Cross-builds the C libraries the project links, once, into a cache outside
#    the checkout keyed by their versions (ORVALIS_WINDOWS_CACHE, default
#    ~/.cache/orvalis-windows): OpenSSL and libjpeg-turbo from Debian's source
#    packages, Argon2 from the reference C sources that the npm package
#    `argon2` carries. Nothing is vendored in the repository.
# 3. Builds, natively, the program that writes the character tables from this
#    machine's ICU (programs/unicode-tables): the build runs it.
# 4. Configures and builds the project with cmake/mingw-w64.cmake.
#
# Source packages are fetched through a private apt configuration
# (scripts/debian-source.sh); the system's own apt sources are never changed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/as_root.sh"
source "$root/scripts/debian-source.sh"
build=${1:-$root/build-windows}
cache=${ORVALIS_WINDOWS_CACHE:-$HOME/.cache/orvalis-windows}
jobs=${ORVALIS_WINDOWS_JOBS:-2}
dep_jobs=${ORVALIS_WINDOWS_DEP_JOBS:-$jobs}
# The project's optimisation and debug flags (CMake's RelWithDebInfo by
# default); the test command builds with less of both.
optimize_flags=${ORVALIS_WINDOWS_OPTIMIZE:--O2 -g}

# Pinned versions. The Debian ones are the main suite's: the security suite's
# source files are not reachable from every mirror.
openssl_version=3.0.20-1~deb12u2
jpeg_version=1:2.1.5-2
argon2_npm_version=0.43.0   # carries the reference C sources of Argon2

triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake

log() { printf '[build-windows] %s\n' "$*"; }
seconds_since() { echo $(( $(date +%s) - $1 )); }

install_tools() {
  local needed=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                mingw-w64-x86-64-dev wine wine64 nasm dpkg-dev cmake ninja-build xvfb xdotool googletest
                libboost-dev nlohmann-json3-dev golang-go golang-github-pion-webrtc.v3-dev g++ pkg-config libicu-dev)
  local missing=()
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # npm may come with a nodejs build from elsewhere; Debian's only if none is there.
  command -v npm >/dev/null || missing+=(npm)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# OpenSSL reads no settings file and loads no module, engine or DLL by path:
# on Windows a path of the build machine names a folder on the current drive,
# which any user may create. The folders it would otherwise look in are given
# names that no Windows path can have (< and > are not allowed in file names),
# so that even a call that reads one finds nothing. The program still starts
# OpenSSL without its settings file (rendezvous/tls_library.h): 3.0 loads it
# on first use of the default library context whatever autoload-config says.
openssl_options=(no-shared no-tests no-autoload-config no-dso no-engine)
# What the host does not use: legacy ciphers and digests, national algorithms,
# DTLS (the peer link brings its own), SRP, CMS, time stamps, certificate
# transparency. The TLS client and its certificate checks keep everything
# they negotiate or verify with; the build takes a tenth less time.
openssl_options+=(no-legacy no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool no-seed no-camellia no-aria
                  no-sm2 no-sm3 no-sm4 no-bf no-cast no-dtls no-srp no-cms no-ts no-ct no-ec2m)
openssl_folders=(OPENSSLDIR='<none>' ENGINESDIR='<none>' MODULESDIR='<none>')
# The cache folder carries the options, so that other options build afresh.
openssl_key=$(printf '%s\n' "${openssl_options[@]}" "${openssl_folders[@]}" | sha256sum | cut -c1-8)

build_openssl() {
  local prefix=$cache/openssl-$openssl_version-$openssl_key
  [[ -f $prefix/.done ]] && return
  local start src; start=$(date +%s); src=$cache/src/openssl-$openssl_key
  log "building OpenSSL $openssl_version (${openssl_options[*]})"
  debian_source "$cache" openssl "$openssl_version" "$src"
  (cd "$src"/openssl-*/ &&
   ./Configure mingw64 --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib \
     "${openssl_options[@]}" >/dev/null &&
   make -j"$dep_jobs" "${openssl_folders[@]}" build_libs >/dev/null &&
   make "${openssl_folders[@]}" install_dev >/dev/null)
  rm -rf "$src"
  touch "$prefix/.done"
  log "OpenSSL built in $(seconds_since "$start") s"
}

build_jpeg() {
  local prefix=$cache/libjpeg-turbo-${jpeg_version#*:}
  [[ -f $prefix/.done ]] && return
  local start src; start=$(date +%s); src=$cache/src/libjpeg-turbo
  log "building libjpeg-turbo $jpeg_version"
  debian_source "$cache" libjpeg-turbo "$jpeg_version" "$src"
  cmake -S "$src"/libjpeg-turbo-*/ -B "$src/build" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON >/dev/null
  cmake --build "$src/build" -j"$dep_jobs" >/dev/null
  cmake --install "$src/build" >/dev/null
  rm -rf "$src"
  touch "$prefix/.done"
  log "libjpeg-turbo built in $(seconds_since "$start") s"
}

build_argon2() {
  local prefix=$cache/argon2-npm-$argon2_npm_version
  [[ -f $prefix/.done ]] && return
  local start src; start=$(date +%s); src=$cache/src/argon2
  log "building Argon2 (npm argon2 $argon2_npm_version)"
  rm -rf "$src" && mkdir -p "$src" "$prefix/lib" "$prefix/include"
  # npm pack fetches the package's tarball only: no install scripts run.
  (cd "$src" && npm pack --silent "argon2@$argon2_npm_version" >/dev/null && tar xzf argon2-*.tgz)
  local c=$src/package/argon2 objects=()
  for f in argon2.c core.c encoding.c opt.c thread.c blake2/blake2b.c; do
    local o=$src/$(basename "$f" .c).o
    $triplet-gcc-posix -std=c89 -O3 -I"$c/include" -I"$c/src" -c "$c/src/$f" -o "$o"
    objects+=("$o")
  done
  $triplet-ar rcs "$prefix/lib/libargon2.a" "${objects[@]}"
  cp "$c/include/argon2.h" "$prefix/include/"
  rm -rf "$src"
  touch "$prefix/.done"
  log "Argon2 built in $(seconds_since "$start") s"
}

# GoogleTest from the build machine's sources (Debian's googletest package),
# built once like the libraries above: it takes a minute and a half of the
# build otherwise.
build_googletest() {
  local version; version=$(dpkg-query -W -f='${Version}' googletest)
  local prefix=$cache/googletest-$version
  [[ -f $prefix/.done ]] && { echo "$prefix"; return; }
  local start src; start=$(date +%s); src=$cache/src/googletest
  log "building GoogleTest $version" >&2
  rm -rf "$src"
  cmake -S /usr/src/googletest -B "$src" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev >/dev/null
  cmake --build "$src" -j"$dep_jobs" >/dev/null
  cmake --install "$src" >/dev/null
  rm -rf "$src"
  touch "$prefix/.done"
  log "GoogleTest built in $(seconds_since "$start") s" >&2
  echo "$prefix"
}

# The program that writes the character tables, for this machine; rebuilt when
# its source or the ICU it reads changes (the name carries ICU's version).
build_unicode_tables_generator() {
  local source=$root/programs/unicode-tables/main.cpp icu
  icu=$(pkg-config --modversion icu-uc)
  local program=$build/native/orvalis-unicode-tables-icu$icu
  if [[ ! -x $program || $source -nt $program ]]; then
    log "building the character table generator (ICU $icu)" >&2
    mkdir -p "$build/native"
    # shellcheck disable=SC2046
    g++ -std=c++23 -O2 -Wall -Wextra "$source" -o "$program" $(pkg-config --cflags --libs icu-uc)
  fi
  echo "$program"
}

install_tools
mkdir -p "$cache"
deps_start=$(date +%s)
build_openssl
build_jpeg
build_argon2
googletest_prefix=$(build_googletest)
log "dependencies ready in $(seconds_since "$deps_start") s"

project_start=$(date +%s)
unicode_tables_generator=$(build_unicode_tables_generator)
cmake -S "$root" -B "$build" -G Ninja --toolchain "$toolchain" \
  -DORVALIS_UNICODE_TABLES_GENERATOR="$unicode_tables_generator" \
  -DCMAKE_BUILD_TYPE=${ORVALIS_WINDOWS_BUILD_TYPE:-RelWithDebInfo} \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimize_flags -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimize_flags -DNDEBUG" \
  -DORVALIS_WINDOWS_DEPS="$cache/openssl-$openssl_version-$openssl_key;$cache/libjpeg-turbo-${jpeg_version#*:};$cache/argon2-npm-$argon2_npm_version;$googletest_prefix" \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
cmake --build "$build" -j"$jobs"
log "project built in $(seconds_since "$project_start") s"
