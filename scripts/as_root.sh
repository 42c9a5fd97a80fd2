# Sourced by the scripts: as_root runs a command as root, through sudo when the
# script is not already running as root (a fresh machine or container may have
# no sudo, and needs none there).
as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  else
    sudo --preserve-env "$@"
  fi
}
