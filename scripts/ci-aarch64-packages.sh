#!/bin/bash
# The arm64 Debian packages and the aarch64 RPMs, cross-built and checked.
# scripts/ci-aarch64.sh runs it inside its private mount namespace, where
# the arm64 libraries are installed in throw-away overlays of /usr, /etc and
# /var: the packages are built against them, installed there too, and
# ozrin is run from them under qemu-user.
#   bash scripts/ci-aarch64-packages.sh <work directory> <timing file>
# The packages stay in build-deb-arm64/ and build-rpm-aarch64/.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
WORK=$1/packages
TIMING=$2
mkdir -p "$WORK"

# shellcheck source=scripts/lib.sh
. "$SOURCE_DIR/scripts/lib.sh"

# shellcheck source=scripts/package-checks.sh
. "$SOURCE_DIR/scripts/package-checks.sh"
export PKG_NM=aarch64-linux-gnu-nm PKG_CXX=aarch64-linux-gnu-g++ PKG_RUN=qemu-aarch64-static
MULTIARCH=aarch64-linux-gnu
TOOLCHAIN=$SOURCE_DIR/cmake/aarch64-linux-gnu.cmake

expect_aarch64_elf() {  # <file>...
  local elf
  for elf in "$@"; do
    readelf -h "$elf" | grep 'Machine: *AArch64$' > /dev/null || fail "$elf is not an aarch64 ELF file"
  done
}

# ozrin's report under qemu: the banner, and the kernel line of an aarch64
# machine.
expect_ozrin_report() {  # <output file>
  grep -qx "ozrin $OZRIN_VERSION_RE" "$1" || fail "no banner: $(head -3 "$1")"
  grep -q '^Kernel: .*\.aarch64$' "$1" || fail "the kernel line lacks .aarch64: $(grep '^Kernel' "$1" || true)"
}

# ---------------------------------------------------------------------------
step "CMake's own layout when cross-compiling"
# Configured the way a quick package is (cmake/OzrinPackage.cmake), with
# either generator: the multiarch library directory of the toolchain, and
# CPack's architectures from the toolchain rather than from the build
# machine's dpkg and uname.
for generator in Ninja "Unix Makefiles"; do
  tree=$WORK/cmake-${generator// /-}
  cmake -S "$SOURCE_DIR" -B "$tree" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_INSTALL_PREFIX=/usr -DOZRIN_INSTALL_SYSCONF_CONFIG=ON -DBUILD_TESTING=OFF \
    > "$tree.log" 2>&1 || fail "configure ($generator): $(cat "$tree.log")"
  grep -x 'CMAKE_INSTALL_LIBDIR:PATH=lib/aarch64-linux-gnu' "$tree/CMakeCache.txt" > /dev/null \
    || fail "$generator: $(grep '^CMAKE_INSTALL_LIBDIR' "$tree/CMakeCache.txt")"
  grep -x 'set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "arm64")' "$tree/CPackConfig.cmake" > /dev/null \
    || fail "$generator: CPack's Debian architecture is not arm64"
  grep -x 'set(CPACK_RPM_PACKAGE_ARCHITECTURE "aarch64")' "$tree/CPackConfig.cmake" > /dev/null \
    || fail "$generator: CPack's RPM architecture is not aarch64"
  ok "$generator: library directory lib/aarch64-linux-gnu; CPack architectures arm64 and aarch64"
done

# ---------------------------------------------------------------------------
step "arm64 Debian packages (dpkg-buildpackage -a arm64)"
start=$(date +%s)
DEB_BUILD_DIR=build-deb-arm64 sh build.sh deb -a arm64 > "$WORK/debs.txt"
record_time "$TIMING" "arm64 .debs built" "$start"
sed 's/^/  /' "$WORK/debs.txt"
deb_of() {
  grep "/$1_${OZRIN_VERSION_RE}_arm64\.deb\$" "$WORK/debs.txt" | xargs -r readlink -f | grep . \
    || fail "no $1 package: $(cat "$WORK/debs.txt")"
}
DEB_PROGRAM=$(deb_of ozrin)
DEB_LIB=$(deb_of libsysinfo-collector1)
DEB_DEV=$(deb_of libsysinfo-collector-dev)
start=$(date +%s)
check_debs "$DEB_PROGRAM" "$DEB_LIB" "$DEB_DEV" arm64 "$MULTIARCH"
expect_aarch64_elf "$DEBROOT/usr/bin/ozrin" "$DEBROOT/usr/lib/$MULTIARCH/libsysinfo_collector.so.$OZRIN_VERSION"
ok "arm64: the program and the library are aarch64 ELF files"
check_lintian "$(dirname "$DEB_PROGRAM")/ozrin_${OZRIN_VERSION}_arm64.changes"
# shellcheck disable=SC2046
bash scripts/hardening-check.sh aarch64 $(grep '\.deb$' "$WORK/debs.txt")
for deb in "$DEB_PROGRAM" "$DEB_LIB" "$DEB_DEV"; do
  echo "$(basename "$deb"): Depends: $(field "$deb" Depends)"
done

step "Install the arm64 packages with dpkg (in the overlays), run ozrin under qemu-user"
rm -f /var/lib/man-db/auto-update  # no manual-page index rebuild
dpkg --path-include=/usr/share/man/man1/ozrin.1.gz --path-include='/usr/share/doc/*' \
  -i "$DEB_PROGRAM" "$DEB_LIB" "$DEB_DEV" > "$WORK/dpkg-install.txt" 2>&1 \
  || fail "dpkg -i: $(cat "$WORK/dpkg-install.txt")"
for package in ozrin:arm64 libsysinfo-collector1:arm64 libsysinfo-collector-dev:arm64; do
  dpkg-query -W -f='${Status}\n' "$package" | grep -x 'install ok installed' > /dev/null \
    || fail "$package is not installed"
done
ok "dpkg -i ozrin:arm64 libsysinfo-collector1:arm64 libsysinfo-collector-dev:arm64"
mkdir -p "$WORK/run/home"
(cd "$WORK/run" && run_to out.txt env HOME="$WORK/run/home" qemu-aarch64-static /usr/bin/ozrin)
expect_ozrin_report "$WORK/run/out.txt"
[ -f /etc/ozrin/ozrin.conf ] || fail "/etc/ozrin/ozrin.conf missing"
cp "$WORK/run/out.txt" "$SOURCE_DIR/build-deb-arm64/ozrin-from-the-deb-under-qemu.txt"
ok "/usr/bin/ozrin from the arm64 package runs under qemu-user"

# The consumer example, cross-built against the installed development
# package with find_package: the CMake package of the multiarch directory.
cmake -S "$SOURCE_DIR/tests/consumer" -B "$WORK/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  > "$WORK/consumer.log" 2>&1 || fail "consumer configure: $(cat "$WORK/consumer.log")"
cmake --build "$WORK/consumer" >> "$WORK/consumer.log" 2>&1 || fail "consumer build: $(cat "$WORK/consumer.log")"
expect_aarch64_elf "$WORK/consumer/consumer"
run_to "$WORK/consumer.txt" qemu-aarch64-static "$WORK/consumer/consumer"
grep -q "^sysinfo_collector $OZRIN_VERSION_RE: [0-9]* modules\$" "$WORK/consumer.txt" \
  || fail "consumer summary missing: $(cat "$WORK/consumer.txt")"
ok "consumer cross-built with find_package against the arm64 package runs under qemu-user"
dpkg -P libsysinfo-collector-dev libsysinfo-collector1 ozrin > "$WORK/dpkg-purge.txt" 2>&1 \
  || fail "dpkg -P: $(cat "$WORK/dpkg-purge.txt")"
if [ -e /usr/bin/ozrin ] || [ -e /etc/ozrin ]; then fail "files left after dpkg -P"; fi
ok "dpkg -P removes them"
record_time "$TIMING" "arm64 .debs checked" "$start"

# ---------------------------------------------------------------------------
step "aarch64 RPMs (rpmbuild --target aarch64)"
start=$(date +%s)
RPM_BUILD_DIR=build-rpm-aarch64 sh build.sh rpm --target aarch64 > "$WORK/rpms.txt"
record_time "$TIMING" "aarch64 RPMs built" "$start"
sed 's/^/  /' "$WORK/rpms.txt"
rpm_of() { grep "/$1-$OZRIN_VERSION_RE-$OZRIN_RPM_RELEASE\.aarch64\.rpm\$" "$WORK/rpms.txt" || fail "no $1 package: $(cat "$WORK/rpms.txt")"; }
RPM_PROGRAM=$(rpm_of ozrin)
RPM_LIBS=$(rpm_of ozrin-libs)
RPM_DEVEL=$(rpm_of ozrin-devel)
start=$(date +%s)
# rpmlint looks for -devel's requirement on -libs with the ISA of the machine
# it runs on, ozrin-libs(x86-64), and so reports no-library-dependency-on for
# the aarch64 packages, whose -devel requires ozrin-libs(aarch-64) (which
# check_rpms checks): the one tag allowed here beyond the native ones.
check_rpms "$RPM_PROGRAM" "$RPM_LIBS" "$RPM_DEVEL" aarch64 aarch-64 no-library-dependency-on
bash scripts/abi-floor-check.sh packaging/abi-floor.txt "$RPM_PROGRAM" "$RPM_LIBS" "$RPM_DEVEL"
# shellcheck disable=SC2046
bash scripts/hardening-check.sh aarch64 $(cat "$WORK/rpms.txt")
readelf -l "$RPMROOT_EXTRACT/usr/bin/ozrin" | grep -F '[Requesting program interpreter: /lib/ld-linux-aarch64.so.1]' \
  > /dev/null || fail "ozrin from the RPM does not ask for the aarch64 loader"
ok "aarch64: ozrin from the RPM asks for /lib/ld-linux-aarch64.so.1"

# Into a scratch root (this machine is neither an RPM system nor aarch64:
# no dependencies, no scriptlets, another architecture), then ozrin from it
# under qemu-user, with the arm64 libraries of the overlays.
RPMROOT=$WORK/rpm-root
mkdir -p "$RPMROOT"
rpm --root "$RPMROOT" --initdb
rpm --root "$RPMROOT" -i --nodeps --noscripts --ignorearch "$RPM_PROGRAM" "$RPM_LIBS" "$RPM_DEVEL" \
  > "$WORK/rpm-install.txt" 2>&1 || fail "rpm -i: $(cat "$WORK/rpm-install.txt")"
expect_aarch64_elf "$RPMROOT/usr/bin/ozrin" "$RPMROOT/usr/lib64/libsysinfo_collector.so.$OZRIN_VERSION"
[ -f "$RPMROOT/etc/ozrin/ozrin.conf" ] || fail "no /etc/ozrin/ozrin.conf in the scratch root"
(cd "$WORK/run" && run_to out-rpm.txt env HOME="$WORK/run/home" qemu-aarch64-static "$RPMROOT/usr/bin/ozrin")
expect_ozrin_report "$WORK/run/out-rpm.txt"
ok "rpm -i --ignorearch into a scratch root; its aarch64 ozrin runs under qemu-user"
record_time "$TIMING" "aarch64 RPMs checked" "$start"
