#!/bin/sh
# Builds the tree with g++'s AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding aborts) in build-asan and runs the whole test suite there,
# the built ozrin included: the tests that start the program start the
# sanitized one.
#   sh scripts/ci-sanitize.sh        configure once, build, run every test
# Needs the packages of build.sh; run `sh build.sh test` (or build.sh's
# package step) first on a fresh machine.
set -eu

cd "$(dirname "$0")/.."
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  # Debug: no optimiser to fold away the undefined behaviour we look for,
  # and a quicker compile than -O2 on two cores.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOZRIN_SANITIZE=ON >&2
fi
cmake --build "$BUILD_DIR" -j2 >&2

# Leaks count as findings; every report aborts the process that made it, so
# the test that ran it fails. The options reach the programs the tests start.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS UBSAN_OPTIONS

cd "$BUILD_DIR"
exec ctest --output-on-failure -j2
