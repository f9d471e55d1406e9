#!/bin/bash
# Benchmark of log rotation (not a test): generates a log of realistic lines
# (1 GiB by default), compresses it with `gzip -9 -c log > backup` for
# reference, then rotates it with a small driver built on the library, and
# compares wall time and peak resident memory.
#
#   bash bench/rotate_log.sh            # needs a built tree (BUILD_DIR, default build/)
#   SIZE_MIB=64 bash bench/rotate_log.sh
#
# Targets: the driver's peak RSS below 16 MiB, its wall time within 1.2 times
# gzip's. Scratch files go to BENCH_DIR (default: a new directory under /var/tmp,
# removed at the end); they need about 1.3 times SIZE_MIB of disk.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
size_mib=${SIZE_MIB:-1024}
work=${BENCH_DIR:-$(mktemp -d /var/tmp/ozrin-bench-XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target rotate_log_driver >/dev/null

echo "generating ${size_mib} MiB of log lines in $work ..."
python3 "$root/bench/make_log.py" "$size_mib" > "$work/app.log"
bytes=$(stat -c %s "$work/app.log")
lines=$(wc -l < "$work/app.log")
cat "$work/app.log" > /dev/null  # both runs read from the page cache

now() { date +%s.%N; }

# Reference: gzip at level 9, same input, same run.
start=$(now)
/usr/bin/time -f '%M' -o "$work/gzip.rss" gzip -9 -c "$work/app.log" > "$work/reference.gz"
gzip_s=$(echo "$(now) - $start" | bc)
gzip_rss=$(cat "$work/gzip.rss")

# The library: count the lines, copy into the gzip backup, truncate.
start=$(now)
driver_out=$("$build/bench/rotate_log_driver" "$work/app.log" | tail -n 1)
driver_s=$(echo "$(now) - $start" | bc)
driver_rss=$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' <<< "$driver_out")
backup=$(ls "$work"/app_*.log.gz)

# The backup must hold exactly what gzip compressed.
cmp <(gzip -dc "$backup") <(gzip -dc "$work/reference.gz")

ratio=$(echo "scale=3; $driver_s / $gzip_s" | bc)
rss_mib=$(echo "scale=1; $driver_rss / 1024" | bc)
printf 'log:     %d bytes, %d lines\n' "$bytes" "$lines"
printf 'gzip -9: %6.1f s  peak RSS %6d KiB  output %d bytes\n' "$gzip_s" "$gzip_rss" \
       "$(stat -c %s "$work/reference.gz")"
printf 'rotate:  %6.1f s  peak RSS %6d KiB  output %d bytes  (%s)\n' "$driver_s" "$driver_rss" \
       "$(stat -c %s "$backup")" "$driver_out"
printf 'time ratio rotate/gzip: %s (target <= 1.2); peak RSS %s MiB (target < 16)\n' \
       "$ratio" "$rss_mib"
status=0
[ "$(echo "$ratio <= 1.2" | bc)" -eq 1 ] || { echo "time target missed"; status=1; }
[ "$driver_rss" -lt $((16 * 1024)) ] || { echo "memory target missed"; status=1; }
exit $status
