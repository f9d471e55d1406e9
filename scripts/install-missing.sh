#!/bin/sh
# Installs those of the named Debian packages that are not installed yet
# (as root; apt-get update first, only when something is missing).
#   sh scripts/install-missing.sh PACKAGE...
set -eu
missing=""
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep "ok installed" > /dev/null; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing" >&2
apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
