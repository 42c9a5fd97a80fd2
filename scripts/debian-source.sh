# Fetches Debian source packages through a private apt configuration, so the
# system's own apt sources are never changed. Sourced by the build scripts.
#
#   debian_source CACHE NAME VERSION DIR   unpacks NAME=VERSION into DIR (Debian's patches applied)
#
# The private configuration lives in CACHE/apt and holds one deb-src line for
# each Debian suite this machine installs packages from (the main suite, its
# updates and its security suite), so a version taken from any of them can be
# fetched.

debian_source_lines() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 'Origin: Debian' |
    sort -u |
    while read -r uri suite; do
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
    done
}

# Prints the path of the private apt configuration, made or refreshed as needed.
private_apt() {
  local dir=$1/apt lines
  lines=$(debian_source_lines)
  [[ -n $lines ]] || { echo "debian-source: this machine has no Debian apt source" >&2; return 1; }
  if [[ ! -f $dir/apt.conf || $(cat "$dir/sources.list" 2>/dev/null) != "$lines" ]]; then
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    echo "$lines" >"$dir/sources.list"
    cat >"$dir/apt.conf.new" <<EOF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/no-parts";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir";
Dir::Cache::Archives "$dir/archives";
APT::Sandbox::User "root";
EOF
    APT_CONFIG=$dir/apt.conf.new apt-get update -qq >&2
    mv "$dir/apt.conf.new" "$dir/apt.conf"
  fi
  echo "$dir/apt.conf"
}

debian_source() {
  local cache=$1 name=$2 version=$3 dir=$4 conf
  conf=$(private_apt "$cache")
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && APT_CONFIG=$conf apt-get source -qq "$name=$version" >/dev/null)
}
