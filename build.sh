#!/bin/sh
# Set-up, build and run on a Debian 12 machine, as root or with sudo.
#   sh build.sh run    install missing build packages, build the program and
#                      the library only (no tests, no fuzz targets), run ozrin
#   sh build.sh test   install missing build and test packages, build
#                      everything, run the tests
#   sh build.sh deb    build the Debian packages (ozrin, libsysinfo-collector1,
#                      libsysinfo-collector-dev) with dpkg-buildpackage in
#                      build-deb/ and print their paths
#   sh build.sh rpm    build the binary RPM packages (ozrin, ozrin-libs,
#                      ozrin-devel, their debugging information and debug
#                      source) for the supported RPM distributions
#                      (packaging/abi-floor.txt) by rebuilding the source RPM
#                      (as sh build.sh srpm makes it) in build-rpm/, hardened
#                      and set up as those distributions build
#                      (packaging/rpmrc, packaging/rpm-macros), qrcodegen
#                      compiled in from the source RPM, and print their paths
#   sh build.sh srpm   build the source RPM ozrin-<version>-<release>.src.rpm
#                      in build-srpm/ from `git archive` of the checkout and
#                      the release tarballs of qrcodegen and the JSON library,
#                      checked against packaging/bundled.sha256, and print its
#                      path. The tarballs are taken from the directory
#                      $BUNDLED_SOURCES when it holds them, else fetched as
#                      Debian's source packages (apt-get source, through a
#                      deb-src entry for the archive the machine already uses,
#                      in a private apt state: no other network). With the
#                      tarballs given it needs only git, rpmbuild and
#                      sha256sum (no apt, no dpkg), so it runs on an RPM system
#                      too
#   sh build.sh aarch64  cross-build for aarch64 in build-aarch64/, run the
#                      whole suite under qemu-user, build and check the arm64
#                      .debs (build-deb-arm64/) and aarch64 RPMs
#                      (build-rpm-aarch64/), leaving the host's packages and
#                      binfmt handlers as they were (scripts/ci-aarch64.sh)
# All are idempotent: packages already present are not fetched again, and
# an unchanged tree is not rebuilt.
set -eu

cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
# install_missing and OZRIN_VERSION (from debian/changelog).
. scripts/lib.sh
VERSION=$OZRIN_VERSION

# Debian packages the program and the library need to build.
PACKAGES="cmake g++ ninja-build pkg-config libqrcodegencpp-dev nlohmann-json3-dev nettle-dev
zlib1g-dev"
# Debian packages only the tests need; locales-all gives the caller's
# locales that the locale test sets (de_DE, tr_TR, ar_SA, fa_IR), compiled,
# without touching /etc/locale.gen.
TEST_PACKAGES="libgtest-dev libzbar-dev locales-all"
# The screen test: xterm under a virtual X server, its fonts, a screenshot
# tool and a QR decoder for the screenshots.
SCREEN_TEST_PACKAGES="xvfb xterm fonts-dejavu-core xfonts-base xfonts-terminus x11-apps
zbar-tools"
# Packaging tools: debhelper for the Debian packages; rpm (rpmbuild) for the
# RPM packages (elfutils: the stripping of rpmbuild's debuginfo step); lintian
# and rpmlint check them. The RPMs compile qrcodegen in from the source
# RPM's release tarball.
DEB_PACKAGES="dpkg-dev debhelper fakeroot file lintian"
RPM_PACKAGES="rpm rpmlint elfutils file"

# rpmbuild with the project's settings for RPMs built on Debian: the
# distributions' compiler and linker flags and macros (debug source package,
# no ldconfig scriptlets, brp-compress under bash), no dist tag.
# The definitions of packaging/rpm-macros go in as --define: those are
# applied after the platform's macro files (which set the brp scripts),
# whereas rpmbuild --load gives way to them.
rpmbuild_here() {  # <rpmbuild argument>...
  while IFS= read -r line; do
    case "$line" in %*) set -- --define "${line#%}" "$@" ;; esac
  done < packaging/rpm-macros
  rpmbuild --rcfile "/usr/lib/rpm/rpmrc:$PWD/packaging/rpmrc" "$@"
}

# The release tarballs that the source RPM carries beside the project's,
# into <directory>: from $BUNDLED_SOURCES, or fetched as Debian's source
# packages (Debian's .orig tarballs are these releases byte for byte), then
# checked against packaging/bundled.sha256.
bundled_sources() {  # <directory>
  target=$1
  qr=$(sed -n 's/^%global qrcodegen_version *//p' packaging/ozrin.spec)
  json=$(sed -n 's/^%global json_version *//p' packaging/ozrin.spec)
  for entry in "QR-Code-generator-$qr.tar.gz qr-code-generator_$qr.orig.tar.gz qr-code-generator" \
      "json-$json.tar.gz nlohmann-json3_$json.orig.tar.gz nlohmann-json3"; do
    # shellcheck disable=SC2086
    set -- $entry
    grep -q " $1\$" packaging/bundled.sha256 || { echo "packaging/bundled.sha256 lacks $1" >&2; exit 1; }
    if [ -n "${BUNDLED_SOURCES:-}" ] && [ -f "$BUNDLED_SOURCES/$1" ]; then
      cp "$BUNDLED_SOURCES/$1" "$SOURCES_CACHE/$1"
    elif [ ! -f "$SOURCES_CACHE/$1" ]; then
      fetch_debian_source "$3" "$2"
      cp "$SOURCES_CACHE/debian/$2" "$SOURCES_CACHE/$1"
    fi
  done
  for file in "QR-Code-generator-$qr.tar.gz" "json-$json.tar.gz"; do
    grep " $file\$" packaging/bundled.sha256 | (cd "$SOURCES_CACHE" && sha256sum -c --quiet -) \
      || { echo "$file does not match packaging/bundled.sha256" >&2; exit 1; }
    cp "$SOURCES_CACHE/$file" "$target/"
  done
}

# apt-get source of one Debian source package, its .orig tarball only, from
# the archive that this machine's apt takes the build packages from, with a
# deb-src entry and package lists of its own in $SOURCES_CACHE/apt (the
# machine's apt configuration and state are left as they are).
fetch_debian_source() {  # <source package> <.orig tarball>
  command -v apt-get > /dev/null || {
    echo "build.sh srpm: no apt-get to fetch Debian's $2: download the release tarballs that" \
      "packaging/ozrin.spec names as Source1 and Source2 (spectool -g packaging/ozrin.spec)" \
      "into a directory and give it as BUNDLED_SOURCES=<directory>" >&2; exit 1; }
  apt_dir=$SOURCES_CACHE/apt
  if [ ! -f "$apt_dir/sources.list" ]; then
    archive=$(apt-cache policy libqrcodegencpp-dev \
      | sed -n 's/^ *[0-9]* \(https*:[^ ]*\) \([^ /]*\)\/\([^ ]*\) .*Packages$/\1 \2 \3/p' | head -n 1)
    [ -n "$archive" ] || { echo "build.sh srpm: apt knows no archive with libqrcodegencpp-dev" >&2; exit 1; }
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$apt_dir/parts"
    echo "deb-src $archive" > "$apt_dir/sources.list"
  fi
  set -- "$@" -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts" \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
  src=$1 orig=$2
  shift 2
  [ -f "$apt_dir/lists/updated" ] || { apt-get -qq "$@" update >&2 && touch "$apt_dir/lists/updated"; }
  mkdir -p "$SOURCES_CACHE/debian"
  (cd "$SOURCES_CACHE/debian" && apt-get -qq "$@" source --download-only --tar-only "$src" >&2)
  [ -f "$SOURCES_CACHE/debian/$orig" ] || { echo "apt-get source $src gave no $orig" >&2; exit 1; }
}

# The source RPM into <directory>/SRPMS, from the tracked files as the
# working tree has them: uncommitted changes are packed (git stash create
# makes a commit of them without touching the tree or the stash list),
# untracked files are not. Further arguments go to rpmbuild.
make_srpm() {  # <directory> [<rpmbuild argument>...]
  for tool in git rpmbuild sha256sum; do
    command -v "$tool" > /dev/null || { echo "build.sh srpm needs $tool" >&2; exit 1; }
  done
  git rev-parse --is-inside-work-tree > /dev/null 2>&1 \
    || { echo "build.sh srpm needs a git checkout (it packs the tree with git archive)" >&2; exit 1; }
  srpm_dir=$1
  shift
  rm -rf "$srpm_dir/SRPMS" "$srpm_dir/SOURCES"
  mkdir -p "$srpm_dir/SOURCES"
  SOURCES_CACHE=${SOURCES_CACHE:-$srpm_dir/bundled}
  mkdir -p "$SOURCES_CACHE"
  bundled_sources "$srpm_dir/SOURCES"
  tree=$(git stash create)
  git archive --format=tar.gz --prefix="ozrin-$VERSION/" \
    -o "$srpm_dir/SOURCES/ozrin-$VERSION.tar.gz" "${tree:-HEAD}"
  rpmbuild -bs --define "_topdir $srpm_dir" "$@" packaging/ozrin.spec > "$srpm_dir/rpmbuild.log" 2>&1 \
    || { cat "$srpm_dir/rpmbuild.log" >&2; exit 1; }
  ls "$srpm_dir"/SRPMS/*.src.rpm
}

# Configures the build tree once (and again when the tests are switched on
# or off), then builds the given targets, or everything.
build() {  # <ON|OFF: tests> [<target>...]
  testing=$1
  shift
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] \
      || ! grep -qx "BUILD_TESTING:BOOL=$testing" "$BUILD_DIR/CMakeCache.txt"; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING="$testing" >&2
  fi
  targets=""
  for target in "$@"; do targets="$targets --target $target"; done
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j2 $targets >&2
}

# Copies the tracked files of the tree (as they are in the working tree) to
# <directory>/ozrin-<version>: the source the packages are built from.
# A build directory of dpkg-buildpackage (obj-*) is kept, so that an
# unchanged tree is not rebuilt.
export_source() {  # <directory>
  mkdir -p "$1/ozrin-$VERSION"
  find "$1/ozrin-$VERSION" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard \
      | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh \
      | tar --null -T - -cf - | tar -xf - -C "$1/ozrin-$VERSION"
  else
    tar --exclude='./build*' --exclude=./obj-* -cf - . | tar -xf - -C "$1/ozrin-$VERSION"
  fi
}

case "${1:-}" in
  run)
    # shellcheck disable=SC2086
    install_missing $PACKAGES
    if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
      # An existing tree (perhaps configured with the tests): build only
      # the program.
      cmake --build "$BUILD_DIR" -j2 --target ozrin >&2
    else
      build OFF ozrin
    fi
    exec "$BUILD_DIR/ozrin"
    ;;
  test)
    PACKAGES="$PACKAGES $TEST_PACKAGES $SCREEN_TEST_PACKAGES"
    # shellcheck disable=SC2086
    install_missing $PACKAGES
    build ON
    cd "$BUILD_DIR"
    exec ctest --output-on-failure -j2
    ;;
  deb)
    PACKAGES="$PACKAGES $DEB_PACKAGES"
    # shellcheck disable=SC2086
    install_missing $PACKAGES
    # A copy of the tree of its own: dpkg-buildpackage builds in the source
    # directory and writes the packages beside it.
    DEB_DIR=${DEB_BUILD_DIR:-build-deb}
    export_source "$DEB_DIR"
    rm -f "$DEB_DIR"/*.deb "$DEB_DIR"/*.ddeb "$DEB_DIR"/*.changes "$DEB_DIR"/*.buildinfo
    # Further arguments go to dpkg-buildpackage (for example -a arm64).
    shift
    # -nc: no clean first, the copy is fresh but for the kept build directory.
    (cd "$DEB_DIR/ozrin-$VERSION" && dpkg-buildpackage -us -uc -b -nc "$@") > "$DEB_DIR/build.log" 2>&1 \
      || { tail -n 40 "$DEB_DIR/build.log" >&2; exit 1; }
    ls "$DEB_DIR"/*.deb
    ;;
  rpm)
    PACKAGES="$PACKAGES $RPM_PACKAGES"
    # shellcheck disable=SC2086
    install_missing $PACKAGES
    RPM_DIR=$(mkdir -p "${RPM_BUILD_DIR:-build-rpm}" && cd "${RPM_BUILD_DIR:-build-rpm}" && pwd)
    rm -rf "$RPM_DIR/RPMS"
    srpm=$(make_srpm "$RPM_DIR")
    # Further arguments go to rpmbuild (for example --target aarch64).
    shift
    # packaging/rpmrc's compiler flags apply through --target: name the
    # machine's architecture unless the arguments name one.
    target="--target $(uname -m)"
    for argument in "$@"; do
      case "$argument" in --target|--target=*) target="" ;; esac
    done
    # The build dependencies are Debian's packages here, not RPMs, so
    # rpmbuild cannot check them (--nodeps); install_missing did. The test
    # suite runs in CI (sh build.sh test, and the packaging check's rebuild
    # of the source RPM), not here.
    # shellcheck disable=SC2086
    rpmbuild_here --rebuild --nodeps --define "_topdir $RPM_DIR" $target \
      --without check "$@" "$srpm" > "$RPM_DIR/rpmbuild.log" 2>&1 \
      || { tail -n 40 "$RPM_DIR/rpmbuild.log" >&2; exit 1; }
    find "$RPM_DIR/RPMS" -name '*.rpm' | sort
    ;;
  srpm)
    # An RPM system's own tools only (apt-get only to fetch the bundled
    # libraries' tarballs when $BUNDLED_SOURCES does not hold them).
    SRPM_DIR=$(mkdir -p "${SRPM_BUILD_DIR:-build-srpm}" && cd "${SRPM_BUILD_DIR:-build-srpm}" && pwd)
    # Further arguments go to rpmbuild.
    shift
    make_srpm "$SRPM_DIR" "$@"
    ;;
  aarch64)
    # The suite's own host tools; the script adds the cross compiler and qemu.
    PACKAGES="$PACKAGES $TEST_PACKAGES $SCREEN_TEST_PACKAGES"
    # shellcheck disable=SC2086
    install_missing $PACKAGES
    exec bash scripts/ci-aarch64.sh
    ;;
  *)
    echo "usage: sh build.sh run|test|deb|rpm|srpm|aarch64" >&2
    exit 2
    ;;
esac
