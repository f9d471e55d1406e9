#!/bin/sh
# clang-tidy with the checked-in .clang-tidy over every source of the tree
# (library, front end, tests, fuzz targets), from a compile database made
# in build-tidy; nothing is compiled. Any finding fails the run.
#   sh scripts/ci-tidy.sh
set -eu

cd "$(dirname "$0")/.."
BUILD_DIR=${TIDY_BUILD_DIR:-build-tidy}

. scripts/lib.sh
install_missing clang-tidy

# Configuring writes compile_commands.json and the generated version header.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
exec run-clang-tidy -p "$BUILD_DIR" -j2 -quiet "$(pwd)/(ozrin|sysinfo_collector|tests|fuzz|bench)/"
