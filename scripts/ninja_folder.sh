# Sourced by the build scripts. A build folder that an earlier version of the
# scripts configured for make is configured afresh for Ninja: cmake refuses to
# change the generator of a folder.
forget_make_configuration() {  # dir
  if [[ -f $1/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$1/CMakeCache.txt"; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
}
