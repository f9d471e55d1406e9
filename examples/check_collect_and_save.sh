#!/bin/sh
# Runs the example program on a log of 2500 lines in a scratch directory and
# checks what it wrote: both JSON files parse, the backup is a sound gzip
# file holding the old log, and the log now starts with the rotation header.
#   check_collect_and_save.sh PATH_TO_collect_and_save
set -eu
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 2500 | sed 's/^/2025-03-14 09:30:05 INFO request served, line /' > app.log
cp app.log expected.log

"$program" results app.log > stdout.txt

python3 -m json.tool results/summary.json > /dev/null
python3 -m json.tool results/processed_data.json > /dev/null
set -- app_*.log.gz
[ $# -eq 1 ] && [ -f "$1" ] || { echo "expected one backup, found: $*" >&2; exit 1; }
gzip -t "$1"
gzip -dc "$1" | cmp - expected.log
grep -qx "Log rotated: $1 (2500 lines)" stdout.txt
head -n 1 app.log | grep -q '^# Log rotated at '
[ "$(wc -l < app.log)" -eq 4 ]
echo "ok: $(cat stdout.txt | tr '\n' ' ')"
