# Helpers shared by the setup steps. Sourced, never run.

log() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

sha256_of() { sha256sum "$1" | awk '{print $1}'; }

# verify_sha256 FILE SHA256: stops the setup when FILE is missing or differs.
verify_sha256() {
  [ -f "$1" ] || die "missing file $1"
  local got
  got=$(sha256_of "$1")
  [ "$got" = "$2" ] || die "SHA-256 mismatch for $1: expected $2, got $got"
}

# cached_ok FILE SHA256: true when FILE exists and has the expected digest.
cached_ok() { [ -f "$1" ] && [ "$(sha256_of "$1")" = "$2" ]; }

# npm_fetch SPEC TARBALL SHA256: fetches an npm package tarball into the cache
# (no install scripts run) unless a verified copy is already there.
npm_fetch() {
  local spec=$1 tarball=$2 sha=$3 dir="$ORVANT_CACHE/npm"
  mkdir -p "$dir"
  if cached_ok "$dir/$tarball" "$sha"; then return 0; fi
  rm -f "$dir/$tarball"
  command -v npm >/dev/null || die "npm is not installed"
  log "fetching npm package $spec"
  (cd "$dir" && npm pack "$spec" --silent >/dev/null) || die "download of npm package $spec failed"
  verify_sha256 "$dir/$tarball" "$sha"
}

# Private apt state for single downloads from another Debian release. Reuses the
# archive address already configured for this machine; changes nothing of the
# machine's own sources.
debian_archive_uri() {
  local uri
  uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || die "no Debian archive address configured in /etc/apt"
  printf '%s\n' "$uri"
}

# apt_download_from SUITE PACKAGE DEST_DIR: downloads one .deb of SUITE into DEST_DIR.
apt_download_from() {
  local suite=$1 pkg=$2 dest=$3 state="$ORVANT_CACHE/apt-$1"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$dest"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_archive_uri) $suite main" >"$state/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o "Dir::Etc::sourceparts=/nonexistent"
              -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  apt-get "${opts[@]}" update >/dev/null || die "apt update for $suite failed"
  (cd "$dest" && apt-get "${opts[@]}" download "$pkg" >/dev/null) || die "download of $pkg ($suite) failed"
}
