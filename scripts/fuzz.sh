#!/bin/sh
# Builds the libFuzzer targets with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on, coverage on the library too) in build-fuzz
# and runs each for a while, starting from its committed seed corpus.
#   sh scripts/fuzz.sh [SECONDS] [TARGET...]    default 20 s, every target
# New inputs go to build-fuzz/corpus/<target> (the committed seeds stay
# untouched); a crash leaves crash-* in build-fuzz/artifacts/<target>/ and
# fails the run. Copy an input worth keeping into fuzz/corpus/<target>/:
# the normal test suite replays that directory.
set -eu

cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
[ $# -gt 0 ] && shift
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
ROOT=$(pwd)

# clang and its sanitizer/libFuzzer runtimes are not among the build's packages.
. scripts/lib.sh
install_missing clang libclang-rt-14-dev

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DOZRIN_FUZZ=ON -DBUILD_TESTING=OFF >&2
fi
cmake --build "$BUILD_DIR" -j2 >&2

# Every target, as fuzz/CMakeLists.txt defines them: the configure step
# writes the list (one name a line) into the build tree.
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2046
  set -- $(cat "$BUILD_DIR/fuzz-targets.txt")
  # An empty list means the list was not written, not that all is well.
  [ $# -gt 0 ] || fail "no fuzz targets in $BUILD_DIR/fuzz-targets.txt"
fi

# Leaks are findings too; the time-out catches inputs that make a target crawl.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=""
for target in "$@"; do
  if [ ! -x "$BUILD_DIR/fuzz/fuzz_$target" ]; then
    echo "no fuzz target $target (no $BUILD_DIR/fuzz/fuzz_$target)" >&2
    failed="$failed $target"
    continue
  fi
  corpus="$BUILD_DIR/corpus/$target"
  artifacts="$BUILD_DIR/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$target: ${SECONDS_EACH} s" >&2
  # Standard output closed: some targets print (the QR block); -close_fd_mask=1.
  if ! "$BUILD_DIR/fuzz/fuzz_$target" "$corpus" "$ROOT/fuzz/corpus/$target" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      >"$artifacts/log.txt" 2>&1; then
    failed="$failed $target"
    tail -40 "$artifacts/log.txt" >&2
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+.*DONE)' \
    "$artifacts/log.txt" >&2 || true
done

[ -z "$failed" ] || fail "fuzzing found faults in:$failed"
echo "fuzzing: every target ran ${SECONDS_EACH} s without a finding" >&2
