#!/bin/bash
# Benchmark of configuration reading (not a test): ConfigManager on files of
# 10^3, 10^4 and 10^5 keys in [general] (plus [modules]), timed by a small
# driver built on the library. Reading must stay linear in the keys; the
# target is 10^5 keys well under 1 s.
#
#   bash bench/config_keys.sh            # needs a built tree (BUILD_DIR, default build/)
#   ROUNDS=5 COUNTS="10000 100000" bash bench/config_keys.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-11}
counts=${COUNTS:-1000 10000 100000}
work=$(mktemp -d /var/tmp/ozrin-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target config_keys_driver >/dev/null

for count in $counts; do
  python3 - "$count" > "$work/ozrin.conf" <<'PY'
import sys
n = int(sys.argv[1])
print("[general]")
for i in range(n - 1):
    print(f"Key_{i:07d} = value {i}")
print("last_key = end")
print("[modules]\nhardware_info = true,true")
PY
  printf '%7s keys: ' "$count"
  "$build/bench/config_keys_driver" "$work/ozrin.conf" "$rounds"
done
