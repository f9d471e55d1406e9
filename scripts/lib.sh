# shellcheck shell=sh
# Helpers shared by build.sh and the CI scripts, sourced from the top of the
# tree (the current directory must be the source directory):
#   . scripts/lib.sh
# POSIX sh, so that build.sh and the sh scripts can use it as well as the
# bash ones.

# The release being built, read once from the Debian change log;
# packaging/ozrin.spec and CMake's project() must agree with it (the packaging check compares
# them).
OZRIN_VERSION=$(sed -n '1s/^[a-z0-9.+-]* (\([^)-]*\)).*/\1/p' debian/changelog)
[ -n "$OZRIN_VERSION" ] || { echo "no version in the first line of debian/changelog" >&2; exit 1; }
# The same as a basic regular expression, and the major version (the SONAME's).
# shellcheck disable=SC2034  # used by the scripts that source this file
OZRIN_VERSION_RE=$(printf '%s\n' "$OZRIN_VERSION" | sed 's/\./\\./g')
# shellcheck disable=SC2034
OZRIN_MAJOR=${OZRIN_VERSION%%.*}
# The RPM release of packaging/ozrin.spec ("1" of "1%{?dist}").
# shellcheck disable=SC2034
OZRIN_RPM_RELEASE=$(sed -n 's/^Release: *\([0-9][0-9.]*\).*/\1/p' packaging/ozrin.spec)

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; }
ok() { echo "ok: $*"; }

# Appends "<part> <seconds since start>" to a timing file.
record_time() {  # <timing file> <part> <start, as date +%s>
  echo "$2 $(($(date +%s) - $3))" >> "$1"
}

# Installs those of the named Debian packages that are not installed yet,
# with apt-get update first only when something is missing (as root, or
# through sudo). The one way every script here installs packages.
install_missing() {  # <package>...
  _missing=""
  for _package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$_package" 2>/dev/null | grep "ok installed" > /dev/null; then
      _missing="$_missing $_package"
    fi
  done
  [ -z "$_missing" ] && return 0
  _sudo=""
  [ "$(id -u)" -eq 0 ] || _sudo="sudo"
  echo "Installing:$_missing" >&2
  $_sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $_sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends $_missing >&2
}

# In a private mount namespace: makes /usr, /etc and /var overlays whose
# upper directories are on a tmpfs mounted at <directory>, so whatever is
# installed there vanishes with the namespace.
mount_overlays() {  # <directory>
  mkdir -p "$1"
  mount -t tmpfs tmpfs "$1"
  for _dir in usr etc var; do
    mkdir -p "$1/upper/$_dir" "$1/work/$_dir"
    mount -t overlay overlay -o "lowerdir=/$_dir,upperdir=$1/upper/$_dir,workdir=$1/work/$_dir" "/$_dir"
  done
}
