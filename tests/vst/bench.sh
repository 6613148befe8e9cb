#!/usr/bin/env bash
# Side-by-side timing of the vst command on a 2048-entry database:
#   `vst get KEY` against `grep -m1 '^KEY=' FILE` (whole processes), and a
#   commit of 2048 entries (`vst set`).
# Usage: tests/vst/bench.sh [runs]   (builds an optimised vst in build/bench-vst)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-300}
build=${KX_BENCH_BUILD:-$top/build/bench-vst}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE=OFF \
	-DKX_ONLY="platform/sysroot;vst" >/dev/null
cmake --build "$build" --target vst -j"$(nproc)" >/dev/null
vst=$build/vst/vst

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc"
export KX_ROOT=$work
db=$work/etc/vst
{
	echo VST
	for i in $(seq 0 2047); do printf 'sys_key_%04d=value\\040number\\040%d\n' "$i" "$i"; done
	echo "VST END"
} > "$db"
key=sys_key_1536

# Both commands must agree before they are timed.
[ "$("$vst" get "$key")" = "value number 1536" ]
grep -m1 "^$key=" "$db" >/dev/null

now() { date +%s%N; }
per_run() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.1f", (b - a) / n / 1000 }'; }

t0=$(now)
for ((i = 0; i < runs; i++)); do grep -m1 "^$key=" "$db" >/dev/null; done
t1=$(now)
for ((i = 0; i < runs; i++)); do "$vst" get "$key" >/dev/null; done
t2=$(now)
commits=$(( runs / 3 > 0 ? runs / 3 : 1 ))
for ((i = 0; i < commits; i++)); do "$vst" set "sys_key_0001=v$i"; done
t3=$(now)

grep_us=$(per_run "$t0" "$t1" "$runs")
get_us=$(per_run "$t1" "$t2" "$runs")
commit_us=$(per_run "$t2" "$t3" "$commits")
printf 'database: 2048 entries, %d bytes; %d runs each\n' "$(stat -c %s "$db")" "$runs"
printf '%-34s %10s us/run\n' "grep -m1 '^$key=' FILE" "$grep_us"
printf '%-34s %10s us/run\n' "vst get $key" "$get_us"
printf '%-34s %10s us/run (%d runs)\n' "vst set (commit of 2048 entries)" "$commit_us" "$commits"
printf 'vst get / grep: %s (goal: within 2)\n' \
	"$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.2f", (c - b) / (b - a) }')"
