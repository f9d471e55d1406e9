#!/bin/bash
# Cross-build for aarch64, run the whole suite under qemu-user, and build and
# check the arm64 Debian packages and aarch64 RPMs
# (scripts/ci-aarch64-packages.sh), as root on an x86_64 Debian 12 machine
# running Linux 6.7 or later; `sh build.sh aarch64` and .ci/run call it. The
# machine is left as it was found:
#   - the host gets only amd64 packages: the cross compiler
#     (crossbuild-essential-arm64), the emulator (qemu-user-static) and the
#     packaging tools;
#   - the arm64 libraries go into a private mount namespace whose /usr, /etc
#     and /var are overlays with their upper directories on a tmpfs, so they
#     vanish with it; the cross build and the tests run in that namespace;
#   - aarch64 programs that the tests start themselves (ozrin, through the
#     kernel) need a binfmt_misc handler: it is registered in a binfmt_misc
#     instance of a user namespace of the run's own (Linux 6.7), never in the
#     host's.
# At the end the script checks that no arm64 package and no qemu binfmt entry
# is left on the host. The build goes to build-aarch64/ (AARCH64_BUILD_DIR),
# the downloaded arm64 packages are kept in build-aarch64/apt-archives/ for the
# next run.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$PWD
SCRIPT=$SOURCE_DIR/scripts/ci-aarch64.sh
BUILD_DIR=$SOURCE_DIR/${AARCH64_BUILD_DIR:-build-aarch64}

# Left out of the emulated run, and only there (they run natively): they
# check how a program fails to start. qemu-user emulates the vfork-style
# clone of posix_spawn with a plain fork, so an exec or chdir failure never
# reaches the parent: the runner sees a started program that exits with 127
# instead of "not found" or "permission denied".
EMULATION_LEFT_OUT=(
  ShellExec.StartFailuresBecomeCodes
  ShellExec.LogsWhatItRuns
  CaldraOSInfo.KernelReleaseWithoutUname
  ShellExec.SearchGoesOnPastEveryEntryThatFailsToStart
  ShellExec.LookUpIsRememberedWithinOneCollectionOnly
  # And these four need the process to become a child subreaper, which
  # qemu-user refuses (its prctl does not pass PR_SET_CHILD_SUBREAPER on), so
  # a program's child in a session of its own cannot be reached there.
  ShellExec.WhatAProgramLeftOutsideItsGroupEndsWithItInASubreaper
  ShellExecThreads.SubreaperCallsSpareEachOthersPrograms
  FaultDrill.ChildInASessionOfItsOwnIsNotLeftBehind
  FaultDrill.TerminatingSignalWhileAProgramRuns
  ShellExec.SweepWithoutProcIsReported
  # The same for a caller in a PID namespace whose /proc is the parent's,
  # and for a sweep that a procfs of the test's own hands a non-child.
  ShellExec.ProcOfAnotherPidNamespaceIsNeverSwept
  ShellExec.SweepEndsOnARoundOfNonChildren
  # These load a system-call filter, which qemu-user does not take (its
  # prctl refuses PR_SET_SECCOMP).
  ShellExec.ProgramsStartWhereTheSpawnIsRefused
  FaultDrill.SystemCallFiltersCostNoFact
  # As the init of a PID namespace the emulator, not ozrin, receives the
  # terminating signal, and it does not end: the drill would wait for ever.
  FaultDrill.TerminatingSignalEndsTheInitOfAPidNamespace
  # The emulator itself needs far more address space than ozrin, so an
  # address-space limit that ozrin alone would meet stops qemu first.
  FaultDrill.OutOfMemoryAnywhereEndsWithAnError
  # A set-user-ID helper: the run's user namespace maps no other owner, and
  # outside it the drill's ozrin would need the binfmt handler.
  FaultDrill.ProgramThatCannotBeKilledIsLeftAtItsTimeOut
  # These stage a directory of another owner (uid 65534), which the run's
  # user namespace does not map.
  LogRotation.RefusesWhatAnotherUserCanPutInTheLogsPlace
  LogRotation.BackupHasTheLogsPermissionsAndGroup
  LogRotation.OtherUsersFilesDoNotDecideThePruning
  # These mount tracefs for a file whose read blocks, which only the
  # machine's real root may do: in the run's user namespace they would skip.
  ConfigTest.AFileWhoseReadBlocksDoesNotHang
  LogRotation.ALogWhoseReadBlocksDoesNotHang
  # These load a system-call filter into a child, which qemu-user does not
  # take (it would filter the emulator's own calls).
  LogRotation.AFailedRotationLeavesNoBackupAndPrunesNothing
  LogRotation.RotatesAndPrunesUnderTheFiltersOfAHardenedUnit
  ResultFiles.ReplacesUnderTheFiltersOfAHardenedUnit
  # A user namespace of the test's own, nested in the run's, and a log of a
  # group (65534) that the run's user namespace does not map either.
  LogRotation.AGroupThatTheUserNamespaceDoesNotMapGetsNoAccess
)
# These run under qemu outside the run's user namespace, where only uid 0 is
# mapped: two need other user ids (one drops to another user, one gives a
# file another owner), and the screen test's xterm opens no window
# there. None of them needs the binfmt handler: the screen test
# starts ozrin through the emulator that the toolchain file names.
OUTSIDE_USER_NAMESPACE=(
  ConfigTest.WithoutAnyHomeTheTwoHomePlacesAreLeftOut
  ResultFiles.AReplacedFileKeepsItsModeAndOwner
  qr_screen
)

HOST_PACKAGES="crossbuild-essential-arm64 qemu-user-static cmake ninja-build pkg-config
nlohmann-json3-dev file dpkg-dev debhelper fakeroot lintian rpm rpmlint elfutils cpio"
ARM64_PACKAGES="libqrcodegencpp-dev:arm64 nettle-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
libzbar-dev:arm64 pkgconf:arm64"
BINFMT_CONF=/usr/lib/binfmt.d/qemu-aarch64.conf

# shellcheck source=scripts/lib.sh
. "$SOURCE_DIR/scripts/lib.sh"

# A ctest regular expression matching exactly the given test names.
names_regex() {
  local IFS='|'
  local names="$*"
  echo "^(${names//./\\.})\$"
}

# ---------------------------------------------------------------------------
# In the private mount namespace: arm64 libraries, cross build, tests.
in_namespace() {
  local work=$1 ns=$1/ns start
  local timing=$work/timing
  mount_overlays "$ns"

  # Nothing installed here may start a service of the host, and no manual
  # page index is rebuilt for packages that vanish with the namespace.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  rm -f /var/lib/man-db/auto-update

  step "arm64 libraries (in the overlays)"
  start=$(date +%s)
  mkdir -p "$BUILD_DIR/apt-archives/partial"
  local apt=(apt-get -qq -o "Dir::Cache::Archives=$BUILD_DIR/apt-archives/"
             -o APT::Sandbox::User=root)
  dpkg --add-architecture arm64
  "${apt[@]}" update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends $ARM64_PACKAGES \
    > "$work/apt-install.log" 2>&1 || fail "arm64 libraries: $(tail -20 "$work/apt-install.log")"
  record_time "$timing" "arm64 libraries" "$start"
  ok "$(dpkg-query -W -f='${Package}:${Architecture}\n' | grep -c ':arm64$') arm64 packages"

  step "Cross build"
  start=$(date +%s)
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/cmake/aarch64-linux-gnu.cmake" > "$work/configure.log" \
      || fail "configure: $(cat "$work/configure.log")"
  fi
  cmake --build "$BUILD_DIR" -j2
  record_time "$timing" "cross build" "$start"
  file -L "$BUILD_DIR/ozrin" | grep 'ELF 64-bit LSB .*ARM aarch64' > /dev/null \
    || fail "ozrin is no aarch64 program: $(file -L "$BUILD_DIR/ozrin")"
  ok "$(file -L "$BUILD_DIR/ozrin" | cut -d, -f1-2)"

  step "ozrin under qemu-user"
  (cd "$work" && qemu-aarch64-static "$BUILD_DIR/ozrin") > "$work/ozrin.txt" \
    || fail "ozrin under qemu exited with $?"
  cat "$work/ozrin.txt"
  grep -q '^Kernel: .*\.aarch64$' "$work/ozrin.txt" || fail "the kernel line lacks .aarch64"
  cp "$work/ozrin.txt" "$BUILD_DIR/ozrin-under-qemu.txt"

  step "Tests under qemu-user"
  start=$(date +%s)
  echo "left out here, run natively: ${EMULATION_LEFT_OUT[*]}"
  echo "run outside the user namespace: ${OUTSIDE_USER_NAMESPACE[*]}"
  local exclude
  exclude=$(names_regex "${EMULATION_LEFT_OUT[@]}" "${OUTSIDE_USER_NAMESPACE[@]}")
  # The binfmt_misc instance belongs to the new user namespace and ends with it.
  # shellcheck disable=SC2016
  unshare -U -r -m -p -f --mount-proc bash -c '
      set -e
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
      cat "$1" > /proc/sys/fs/binfmt_misc/register
      cd "$2" && ctest --output-on-failure -j2 -E "$3"' \
    ns-tests "$BINFMT_CONF" "$BUILD_DIR" "$exclude" 2>&1 | tee "$work/ctest.log"
  (cd "$BUILD_DIR" && ctest --output-on-failure -R "$(names_regex "${OUTSIDE_USER_NAMESPACE[@]}")") \
    2>&1 | tee "$work/ctest-outside.log"
  record_time "$timing" "tests under qemu" "$start"
  grep -q '100% tests passed, 0 tests failed out of [1-9]' "$work/ctest-outside.log" \
    || fail "the test outside the user namespace did not run"
  if grep -q 'Skipped' "$work/ctest-outside.log"; then
    fail "the test outside the user namespace was skipped"
  fi
  # Nothing else may be left out: a test that skipped itself fails the run.
  if grep -E '\*\*\*Skipped|Not Run' "$work/ctest.log"; then
    fail "tests skipped under qemu-user"
  fi

  # The arm64 .debs and aarch64 RPMs, against the same arm64 libraries.
  bash "$SOURCE_DIR/scripts/ci-aarch64-packages.sh" "$work" "$timing"
}

case "${1:-}" in
  _namespace) in_namespace "$2"; exit 0 ;;
esac

# ---------------------------------------------------------------------------
STARTED=$(date +%s)
[ "$(id -u)" -eq 0 ] || fail "run as root"
[ "$(uname -m)" = x86_64 ] || fail "cross-builds from x86_64 only"

# The host's own binfmt_misc entries and arm64 packages, before and after.
host_binfmt() {
  unshare -m --propagation private sh -c '
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    ls /proc/sys/fs/binfmt_misc | grep -v "^register$\|^status$" || true'
}
host_arm64() {
  dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' | grep ':arm64 .*installed' || true
}
foreign_before=$(dpkg --print-foreign-architectures)
binfmt_before=$(host_binfmt)
arm64_before=$(host_arm64)

# shellcheck disable=SC2086
install_missing $HOST_PACKAGES
[ -f "$BINFMT_CONF" ] || fail "no $BINFMT_CONF"

WORK=$(mktemp -d /tmp/ozrin-aarch64.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
unshare -m --propagation private bash "$SCRIPT" _namespace "$WORK"

step "The host is untouched"
[ "$(dpkg --print-foreign-architectures)" = "$foreign_before" ] || fail "foreign architectures changed"
[ "$(host_arm64)" = "$arm64_before" ] || fail "arm64 packages on the host: $(host_arm64)"
[ "$(host_binfmt)" = "$binfmt_before" ] || fail "binfmt entries on the host: $(host_binfmt)"
ok "host arm64 packages: ${arm64_before:-none}; foreign architectures: ${foreign_before:-none} (unchanged)"
ok "host binfmt_misc entries: ${binfmt_before:-none} (unchanged)"

record_time "$WORK/timing" "in all" "$STARTED"
step "aarch64 timing (seconds)"
cat "$WORK/timing"
