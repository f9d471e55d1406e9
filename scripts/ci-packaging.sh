#!/bin/bash
# Packaging checks, run by .ci/run after the tests, as root on Debian 12:
#   1. install the test build into a staging prefix: library, SONAME, headers,
#      CMake package, pkg-config file, example configuration, manual page;
#   2. build the consumer example against it with find_package and with
#      pkg-config, and run it;
#   3. install the build as configured (/usr/local) into a private mount
#      namespace and check that ozrin finds the example configuration there;
#   4. build the Debian package the documented way and check its control
#      fields and contents with dpkg-deb, then run it extracted;
#   5. install the package for real with dpkg inside a private mount namespace
#      whose /usr, /etc and /var are overlays on throw-away memory, run ozrin,
#      read its manual page, build the consumer against it, remove and purge.
# Steps 3 and 5 are skipped, with a message, where no private mount namespace
# (or no overlay) can be made; nothing outside the work directory is changed.
# Under pipefail a pipeline fails when its writer dies of SIGPIPE, so no
# reader here stops early (grep > /dev/null rather than grep -q).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
SCRIPT=$SOURCE_DIR/scripts/ci-packaging.sh
BUILD_DIR=${BUILD_DIR:-build}

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; }
ok() { echo "ok: $*"; }

# Runs a command with its standard output in <file> and its standard error
# in <file>.err; a non-zero exit status fails the check.
run_to() {  # <file> <command> [<argument>...]
  local out=$1 status=0
  shift
  "$@" > "$out" 2> "$out.err" || status=$?
  [ "$status" -eq 0 ] || fail "$* exited with $status: $(cat "$out.err")"
}

# The run of ozrin with the given configuration must show the time line
# filled (time module on) or empty (time module off).
expect_time_line() {  # <output file> <filled|empty>
  if [ "$2" = empty ]; then
    grep -qx 'Time: ' "$1" || fail "expected an empty time line in $1: $(grep '^Time:' "$1" || true)"
  else
    grep -qx 'Time: [0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9:]\{8\}' "$1" \
      || fail "expected a time in $1: $(grep '^Time:' "$1" || true)"
  fi
}

# Checks the consumer example's output.
expect_consumer_output() {  # <output file>
  grep -q '^time_info\.full_time = ' "$1" || fail "consumer printed no time: $(cat "$1")"
  grep -q '^sysinfo_collector 1\.0\.0: [0-9]* modules$' "$1" || fail "consumer summary missing: $(cat "$1")"
}

# Disables the time module in a configuration file (keeps the rest).
disable_time_module() {  # <file>
  sed -i 's/^time_info *=.*/time_info = false/' "$1"
  grep -qx 'time_info = false' "$1" || fail "no time_info line in $1"
}

# ---------------------------------------------------------------------------
# Run inside a private mount namespace (step 3). $1: work directory.
in_namespace_plain() {
  local work=$1 prefix libdir
  prefix=$(cat "$work/prefix")
  libdir=$(cat "$work/libdir")
  mount --bind "$work/root$prefix" "$prefix"
  # A system-wide configuration of this machine would be found first.
  for dir in /etc/ozrin /usr/local/ozrin/etc /usr/local/etc/ozrin; do
    if [ -d "$dir" ]; then mount -t tmpfs tmpfs "$dir"; fi
  done
  mkdir -p "$work/run-plain/home" && cd "$work/run-plain"
  run_to out-default.txt env HOME="$work/run-plain/home" "$prefix/bin/ozrin"
  grep -qx 'ozrin 1\.0\.0' out-default.txt || fail "no banner: $(head -3 out-default.txt)"
  expect_time_line out-default.txt filled
  ok "installed ozrin runs from $prefix/bin"

  # The search forms place 8 from the anchor directory and does not tidy
  # the path, so the kernel must be able to walk through the anchor.
  [ -f "$libdir/ozrin/sysinfo_collector/../config/ozrin.conf" ] \
    || fail "$libdir/ozrin/sysinfo_collector/../config/ozrin.conf does not reach the example configuration"
  ok "$libdir/ozrin/sysinfo_collector/../config/ozrin.conf is the example configuration"

  # With the example configuration changed beside the library, ozrin follows it.
  disable_time_module "$libdir/ozrin/config/ozrin.conf"
  run_to out-place8.txt env HOME="$work/run-plain/home" "$prefix/bin/ozrin"
  expect_time_line out-place8.txt empty
  ok "ozrin reads the installed example configuration $libdir/ozrin/config/ozrin.conf"

  PATH=$prefix/bin:$PATH man -w ozrin | grep "^$prefix/share/man/man1/ozrin.1.gz$" > /dev/null \
    || fail "man does not find the installed page: $(PATH=$prefix/bin:$PATH man -w ozrin 2>&1)"
  ok "man -w ozrin finds $prefix/share/man/man1/ozrin.1.gz"
}

# Run inside a private mount namespace (step 5). $1: work directory, $2: .deb.
in_namespace_deb() {
  local work=$1 deb=$2 ns=$1/ns dir
  mkdir -p "$ns"
  mount -t tmpfs tmpfs "$ns"
  for dir in usr etc var; do
    mkdir -p "$ns/upper/$dir" "$ns/work/$dir"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$ns/upper/$dir,workdir=$ns/work/$dir" "/$dir"
  done
  # Skip the manual-page index rebuild that the man-db trigger would run.
  rm -f /var/lib/man-db/auto-update
  if dpkg-query -W -f='${Status}' ozrin 2>/dev/null | grep 'ok installed' > /dev/null; then
    dpkg -r ozrin > /dev/null
  fi
  rm -rf /etc/ozrin

  # Some images keep manual pages and documents out; ours must go in.
  dpkg --path-include=/usr/share/man/man1/ozrin.1.gz --path-include='/usr/share/doc/ozrin/*' \
    -i "$deb" > "$ns/dpkg-install.txt" 2>&1 || fail "dpkg -i: $(cat "$ns/dpkg-install.txt")"
  dpkg-query -W -f='${Status}\n' ozrin | grep -x 'install ok installed' > /dev/null || fail "ozrin is not installed"
  ok "dpkg -i $(basename "$deb")"

  mkdir -p "$ns/run/home" && cd "$ns/run"
  local libdir
  libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  run_to out.txt env -u LD_LIBRARY_PATH HOME="$ns/run/home" ozrin
  grep -qx 'ozrin 1\.0\.0' out.txt || fail "no banner: $(head -3 out.txt)"
  expect_time_line out.txt filled
  [ "$(command -v ozrin)" = /usr/bin/ozrin ] || fail "ozrin is $(command -v ozrin)"
  ok "installed /usr/bin/ozrin runs"

  [ -f /etc/ozrin/ozrin.conf ] || fail "/etc/ozrin/ozrin.conf missing"
  [ ! -e "$libdir/ozrin/config/ozrin.conf" ] || fail "example configuration also at $libdir/ozrin/config"
  # With /etc/ozrin/ozrin.conf changed, ozrin follows it (restored afterwards
  # for the library consumers below, which search the same places).
  cp /etc/ozrin/ozrin.conf "$ns/ozrin.conf.packaged"
  disable_time_module /etc/ozrin/ozrin.conf
  run_to out-etc.txt env -u LD_LIBRARY_PATH HOME="$ns/run/home" ozrin
  cp "$ns/ozrin.conf.packaged" /etc/ozrin/ozrin.conf
  expect_time_line out-etc.txt empty
  ok "ozrin reads /etc/ozrin/ozrin.conf"

  MANPAGER=cat MANWIDTH=100 man ozrin > man.txt 2> man-err.txt || fail "man ozrin: $(cat man-err.txt)"
  grep -q 'ozrin - print a short report' man.txt || fail "man ozrin shows: $(head -5 man.txt)"
  grep -qF "$libdir/ozrin/config/ozrin.conf" man.txt || fail "the manual page lacks $libdir/ozrin/config/ozrin.conf"
  ok "man ozrin"

  # The README's consumer example against the installed package, both ways.
  cmake -S "$SOURCE_DIR/tests/consumer" -B "$ns/consumer-cmake" -G Ninja > "$ns/consumer-cmake.log" \
    || fail "consumer configure: $(cat "$ns/consumer-cmake.log")"
  cmake --build "$ns/consumer-cmake" > "$ns/consumer-build.log" || fail "consumer build: $(cat "$ns/consumer-build.log")"
  run_to consumer-cmake.txt env -u LD_LIBRARY_PATH "$ns/consumer-cmake/consumer"
  expect_consumer_output consumer-cmake.txt
  ok "consumer built with find_package against the package"
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$SOURCE_DIR/tests/consumer/main.cpp" \
    $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs sysinfo_collector) -o "$ns/consumer-pc"
  run_to consumer-pc.txt env -u LD_LIBRARY_PATH "$ns/consumer-pc"
  expect_consumer_output consumer-pc.txt
  ok "consumer built with pkg-config against the package"

  dpkg -r ozrin > "$ns/dpkg-remove.txt" 2>&1 || fail "dpkg -r: $(cat "$ns/dpkg-remove.txt")"
  [ ! -e /usr/bin/ozrin ] || fail "/usr/bin/ozrin left after dpkg -r"
  [ -f /etc/ozrin/ozrin.conf ] || fail "the conffile went with dpkg -r"
  dpkg -P ozrin > "$ns/dpkg-purge.txt" 2>&1 || fail "dpkg -P: $(cat "$ns/dpkg-purge.txt")"
  [ ! -e /etc/ozrin/ozrin.conf ] || fail "the conffile is left after dpkg -P"
  ok "dpkg -r keeps the configuration, dpkg -P removes it"
}

case "${1:-}" in
  _plain) in_namespace_plain "$2"; exit 0 ;;
  _deb) in_namespace_deb "$2" "$3"; exit 0 ;;
esac

# ---------------------------------------------------------------------------
# Tools the checks need beyond the build's.
PACKAGES="dpkg-dev file man-db binutils pkg-config cmake ninja-build g++ gzip"
missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep "ok installed" > /dev/null; then
    missing="$missing $package"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing" >&2
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
fi

[ -f "$BUILD_DIR/CMakeCache.txt" ] || fail "no build in $BUILD_DIR: run sh build.sh test first"
WORK=$(mktemp -d /tmp/ozrin-packaging.XXXXXX)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cache_value() { grep "^$1:" "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2-; }
PREFIX=$(cache_value CMAKE_INSTALL_PREFIX)
LIBDIR=$(cache_value CMAKE_INSTALL_LIBDIR)
case "$LIBDIR" in
  /*) fail "an absolute CMAKE_INSTALL_LIBDIR ($LIBDIR) cannot be staged" ;;
esac

# ---------------------------------------------------------------------------
step "Install into a staging prefix"
STAGE=$WORK/stage
cmake --install "$BUILD_DIR" --prefix "$STAGE" > "$WORK/install-stage.log"
LIB=$STAGE/$LIBDIR
[ -x "$STAGE/bin/ozrin" ] || fail "no $STAGE/bin/ozrin"
[ "$(readlink "$LIB/libsysinfo_collector.so")" = libsysinfo_collector.so.1 ] || fail "development link"
[ "$(readlink "$LIB/libsysinfo_collector.so.1")" = libsysinfo_collector.so.1.0.0 ] || fail "SONAME link"
readelf -d "$LIB/libsysinfo_collector.so.1.0.0" | grep 'Library soname: \[libsysinfo_collector\.so\.1\]' > /dev/null \
  || fail "SONAME is not libsysinfo_collector.so.1"
ok "libsysinfo_collector.so.1.0.0 with SONAME libsysinfo_collector.so.1"

cmp -s config/ozrin.conf "$LIB/ozrin/config/ozrin.conf" || fail "example configuration not at lib/ozrin/config"
# The configuration search reaches lib/ozrin/config through the anchor directory.
[ -d "$LIB/ozrin/sysinfo_collector" ] || fail "no anchor directory lib/ozrin/sysinfo_collector"
[ ! -e "$STAGE/etc" ] || fail "a plain install writes nothing to etc"
ok "example configuration at lib/ozrin/config/ozrin.conf"

# Public headers: no internals, and each one compiles on its own against the
# installed tree alone (so every header it includes is installed too).
INCLUDE=$STAGE/include/sysinfo_collector
for header in sysinfo_collector.hpp version.hpp; do [ -f "$INCLUDE/$header" ] || fail "$header not installed"; done
[ ! -e "$INCLUDE/detail" ] || fail "internal headers installed"
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]sysinfo_collector/detail/' "$INCLUDE"; then
  fail "a public header includes an internal one"
fi
headers=0
while IFS= read -r header; do
  echo "#include <sysinfo_collector/${header#"$INCLUDE"/}>" \
    | c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$STAGE/include" -x c++ - \
    || fail "header ${header#"$INCLUDE"/} does not compile on its own"
  headers=$((headers + 1))
done < <(find "$INCLUDE" -name '*.hpp' | sort)
ok "$headers public headers, each self-contained"

# The exported target carries none of the library's private dependencies.
if grep -n 'PkgConfig::\|ZLIB::\|nlohmann\|INTERFACE_LINK_LIBRARIES' "$LIB"/cmake/sysinfo_collector/*.cmake; then
  fail "the exported target leaks link dependencies"
fi
ok "exported target has no link dependencies"

MANPAGE=$STAGE/share/man/man1/ozrin.1.gz
warnings=$(MANWIDTH=80 man --warnings -l "$MANPAGE" 2>&1 > "$WORK/man.txt")
[ -z "$warnings" ] || fail "manual page warnings: $warnings"
grep -q '/etc/ozrin/ozrin.conf' "$WORK/man.txt" || fail "manual page lacks place 5"
grep -qF "$PREFIX/$LIBDIR/ozrin/config/ozrin.conf" "$WORK/man.txt" || fail "manual page lacks the installed place 8"
ok "man -l renders the manual page without warnings"
[ "$(head -1 "$STAGE/share/doc/ozrin/copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] || fail "copyright file"

# ---------------------------------------------------------------------------
step "Consumer example against the staging prefix"
# The README shows tests/consumer/main.cpp verbatim.
awk '/^## Use the library/ {in_section = 1} in_section && /^```cpp$/ {code = 1; next}
     code && /^```$/ {exit} code {print}' README.md > "$WORK/readme-example.cpp"
diff -u tests/consumer/main.cpp "$WORK/readme-example.cpp" || fail "README example differs from tests/consumer/main.cpp"

cmake -S tests/consumer -B "$WORK/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$STAGE" \
  > "$WORK/consumer-cmake.log" || fail "consumer configure: $(cat "$WORK/consumer-cmake.log")"
cmake --build "$WORK/consumer-cmake" > "$WORK/consumer-build.log" \
  || fail "consumer build: $(cat "$WORK/consumer-build.log")"
run_to "$WORK/consumer-cmake.txt" env LD_LIBRARY_PATH="$LIB" "$WORK/consumer-cmake/consumer"
expect_consumer_output "$WORK/consumer-cmake.txt"
ok "find_package(sysinfo_collector 1.0 CONFIG) build runs"

export PKG_CONFIG_PATH=$LIB/pkgconfig
[ "$(pkg-config --modversion sysinfo_collector)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror tests/consumer/main.cpp \
  $(pkg-config --cflags --libs sysinfo_collector) -o "$WORK/consumer-pc"
run_to "$WORK/consumer-pc.txt" env LD_LIBRARY_PATH="$LIB" "$WORK/consumer-pc"
expect_consumer_output "$WORK/consumer-pc.txt"
unset PKG_CONFIG_PATH
ok "pkg-config build runs"

# The anchor compiled into the library is the configured library directory's.
expect_anchor() {  # <include dir> <library dir> <expected anchor>
  printf '%s\n' '#include <iostream>' '#include <sysinfo_collector/config.hpp>' \
    'int main() { std::cout << sysinfo_collector::ConfigManager::default_library_dir().string(); }' \
    > "$WORK/anchor.cpp"
  c++ -std=c++20 "$WORK/anchor.cpp" -I"$1" -L"$2" -lsysinfo_collector -o "$WORK/anchor"
  run_to "$WORK/anchor.txt" env LD_LIBRARY_PATH="$2" "$WORK/anchor"
  [ "$(cat "$WORK/anchor.txt")" = "$3" ] || fail "the library is anchored at $(cat "$WORK/anchor.txt"), not $3"
}
expect_anchor "$STAGE/include" "$LIB" "$PREFIX/$LIBDIR/ozrin/sysinfo_collector"
ok "the library is anchored at $PREFIX/$LIBDIR/ozrin/sysinfo_collector"

# Version compatibility: 1.x is accepted, 2.0 is not.
mkdir -p "$WORK/version-check"
cat > "$WORK/version-check/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(version_check LANGUAGES NONE)
find_package(sysinfo_collector 2.0 CONFIG QUIET)
if(sysinfo_collector_FOUND)
  message(FATAL_ERROR "version 2.0 accepted")
endif()
find_package(sysinfo_collector 1.0 CONFIG REQUIRED)
EOF
cmake -S "$WORK/version-check" -B "$WORK/version-check/build" -DCMAKE_PREFIX_PATH="$STAGE" \
  > "$WORK/version-check.log" 2>&1 || fail "version check: $(cat "$WORK/version-check.log")"
ok "package version 1.0.0 satisfies 1.0 and refuses 2.0"

# ---------------------------------------------------------------------------
step "Install as configured, in a private mount namespace"
if [ ! -d "$PREFIX" ]; then
  skip "the configured prefix $PREFIX does not exist on this machine"
elif ! unshare -m --propagation private mount -t tmpfs tmpfs "$WORK" 2>/dev/null; then
  skip "no private mount namespace can be made here (unshare -m needs CAP_SYS_ADMIN)"
else
  DESTDIR=$WORK/root cmake --install "$BUILD_DIR" > "$WORK/install-root.log"
  echo "$PREFIX" > "$WORK/prefix"
  echo "$PREFIX/$LIBDIR" > "$WORK/libdir"
  unshare -m --propagation private bash "$SCRIPT" _plain "$WORK"
fi

# ---------------------------------------------------------------------------
step "Debian package"
DEB=$(sh build.sh deb | tail -1)
DEB=$(readlink -f "$DEB")
[ "$(basename "$DEB")" = "ozrin_1.0.0_${ARCH}.deb" ] || fail "package file name $(basename "$DEB")"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = ozrin ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -gt 2 ] || fail "no long description"
DEPENDS=$(field Depends)
echo "Depends: $DEPENDS"
ok "control fields"

[ "$(dpkg-deb -I "$DEB" conffiles)" = /etc/ozrin/ozrin.conf ] \
  || fail "conffiles: $(dpkg-deb -I "$DEB" conffiles 2>&1)"
ok "conffiles: /etc/ozrin/ozrin.conf"

dpkg-deb -c "$DEB" | awk '{print $6}' > "$WORK/deb-contents.txt"
for path in ./usr/bin/ozrin ./etc/ozrin/ozrin.conf \
    "./usr/lib/$MULTIARCH/libsysinfo_collector.so.1.0.0" "./usr/lib/$MULTIARCH/libsysinfo_collector.so.1" \
    "./usr/lib/$MULTIARCH/libsysinfo_collector.so" \
    "./usr/lib/$MULTIARCH/cmake/sysinfo_collector/sysinfo_collector-config.cmake" \
    "./usr/lib/$MULTIARCH/pkgconfig/sysinfo_collector.pc" \
    ./usr/include/sysinfo_collector/sysinfo_collector.hpp ./usr/include/sysinfo_collector/version.hpp \
    "./usr/lib/$MULTIARCH/ozrin/sysinfo_collector/" \
    ./usr/share/man/man1/ozrin.1.gz ./usr/share/doc/ozrin/copyright; do
  grep -qxF "$path" "$WORK/deb-contents.txt" || fail "$path missing from the package"
done
if grep -E '/ozrin/config/|/detail/|^\./usr/local|^\./usr/lib/ozrin' "$WORK/deb-contents.txt"; then
  fail "unexpected paths in the package"
fi
ok "contents: program, library, headers, CMake and pkg-config files, configuration once, manual page, copyright"

DEBROOT=$WORK/deb-root
dpkg-deb -x "$DEB" "$DEBROOT"
if readelf -d "$DEBROOT/usr/bin/ozrin" | grep 'RPATH\|RUNPATH' > /dev/null; then fail "/usr/bin/ozrin has a run path"; fi
# Every shared library that the packaged binaries need comes from a package
# named in Depends (the library's own comes with this package).
while IFS= read -r needed; do
  [ "$needed" = libsysinfo_collector.so.1 ] && continue
  path=$(ldconfig -p | awk -v lib="$needed" '$1 == lib && !found {print $NF; found = 1}')
  [ -n "$path" ] || fail "$needed is not installed here"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null \
          || dpkg -S "${path#/usr}" 2>/dev/null) || fail "no package owns $path"
  owner=${owner%%:*}
  [[ ", $DEPENDS," == *", $owner "* || ", $DEPENDS," == *", $owner,"* ]] \
    || fail "Depends lacks $owner (for $needed)"
done < <(for elf in "$DEBROOT/usr/bin/ozrin" "$DEBROOT/usr/lib/$MULTIARCH/libsysinfo_collector.so.1.0.0"; do
           readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
         done | sort -u)
ok "Depends covers every needed shared library"
expect_anchor "$DEBROOT/usr/include" "$DEBROOT/usr/lib/$MULTIARCH" "/usr/lib/$MULTIARCH/ozrin/sysinfo_collector"
ok "the packaged library is anchored at /usr/lib/$MULTIARCH/ozrin/sysinfo_collector"

(cd "$WORK" && run_to deb-extracted.txt env LD_LIBRARY_PATH="$DEBROOT/usr/lib/$MULTIARCH" HOME="$WORK" "$DEBROOT/usr/bin/ozrin")
grep -qx 'ozrin 1\.0\.0' "$WORK/deb-extracted.txt" || fail "extracted ozrin: $(head -3 "$WORK/deb-extracted.txt")"
expect_time_line "$WORK/deb-extracted.txt" filled
warnings=$(MANWIDTH=80 man --warnings -l "$DEBROOT/usr/share/man/man1/ozrin.1.gz" 2>&1 > "$WORK/man-deb.txt")
[ -z "$warnings" ] || fail "packaged manual page warnings: $warnings"
grep -qF "/usr/lib/$MULTIARCH/ozrin/config/ozrin.conf" "$WORK/man-deb.txt" \
  || fail "the packaged manual page lacks the library directory"
ok "extracted ozrin runs; packaged manual page renders"

# ---------------------------------------------------------------------------
step "Install the package with dpkg, in a private mount namespace"
if ! unshare -m --propagation private sh -c "mount -t tmpfs tmpfs '$WORK/deb-root' &&
       mkdir -p '$WORK/deb-root/u' '$WORK/deb-root/w' &&
       mount -t overlay overlay -o lowerdir=/usr,upperdir='$WORK/deb-root/u',workdir='$WORK/deb-root/w' /usr" \
     2>/dev/null; then
  skip "no private mount namespace with overlays can be made here; the package was checked extracted only"
else
  unshare -m --propagation private bash "$SCRIPT" _deb "$WORK" "$DEB"
fi

step "Packaging checks passed"
