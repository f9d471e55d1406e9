#!/bin/sh
# Set-up, build and run on a Debian 12 machine, as root or with sudo.
#   sh build.sh run    install missing build packages, build, run ozrin
#   sh build.sh test   install missing build packages, build, run the tests
#   sh build.sh deb    install missing build and packaging packages, build the
#                      Debian package in build-deb/ and print its path
#   sh build.sh aarch64  cross-build for aarch64 in build-aarch64/ and run the
#                      whole suite under qemu-user, leaving the host's packages
#                      and binfmt handlers as they were (scripts/ci-aarch64.sh)
# Both are idempotent: packages already present are not fetched again, and
# an unchanged tree is not rebuilt.
set -eu

cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}

# Debian packages the build and the tests need.
PACKAGES="cmake g++ ninja-build pkg-config libqrcodegencpp-dev nlohmann-json3-dev nettle-dev
zlib1g-dev libgtest-dev libgmock-dev libzbar-dev"
# The screen test: xterm under a virtual X server, its fonts, a screenshot
# tool and a QR decoder for the screenshots.
SCREEN_TEST_PACKAGES="xvfb xterm fonts-dejavu-core xfonts-base xfonts-terminus x11-apps
zbar-tools"

install_missing() {
  missing=""
  for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing:$missing" >&2
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >&2
}

build() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
  fi
  cmake --build "$BUILD_DIR" -j2 >&2
}

case "${1:-}" in
  run)
    install_missing
    build
    exec "$BUILD_DIR/ozrin"
    ;;
  test)
    PACKAGES="$PACKAGES $SCREEN_TEST_PACKAGES"
    install_missing
    build
    cd "$BUILD_DIR"
    exec ctest --output-on-failure -j2
    ;;
  deb)
    # Packaging tools: dpkg-shlibdeps computes the dependencies, file finds
    # the binaries it is run on.
    PACKAGES="$PACKAGES dpkg-dev file"
    install_missing
    # A tree of its own: the installed paths are compiled in.
    BUILD_DIR=${DEB_BUILD_DIR:-build-deb}
    build -DCMAKE_INSTALL_PREFIX=/usr -DOZRIN_INSTALL_SYSCONF_CONFIG=ON -DBUILD_TESTING=OFF
    (cd "$BUILD_DIR" && cpack -G DEB >&2)
    ls "$BUILD_DIR"/ozrin_*.deb
    ;;
  aarch64)
    # The suite's own host tools; the script adds the cross compiler and qemu.
    PACKAGES="$PACKAGES $SCREEN_TEST_PACKAGES"
    install_missing
    exec bash scripts/ci-aarch64.sh
    ;;
  *)
    echo "usage: sh build.sh run|test|deb|aarch64" >&2
    exit 2
    ;;
esac
