#!/usr/bin/env bash
# Side-by-side timing of the vst command on a 2048-entry database, whole
# processes: `vst get KEY` against `grep -m1 '^KEY=' FILE`, and a commit of
# 2048 entries (`vst set`) against `sed -i` of one line.  Fails when get
# takes more than 1.5 times grep or set more than 2 times sed.
# Usage: tests/vst/bench.sh [runs]   (builds an optimised vst in build/bench-vst)
# Exit status: 0 goals met, 1 a goal missed, 3 cannot run (a bad argument,
# no build).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-300}
build=${KX_BENCH_BUILD:-$top/build/bench-vst}

# The runs go in three rounds of reads and a third as many commits: fewer
# than 9 would time no commit.
if ! [[ $runs =~ ^[0-9]{1,9}$ ]] || ((10#$runs < 9)); then
	echo "bench.sh: RUNS must be a whole number of at least 9, not '$runs'" >&2
	exit 3
fi
runs=$((10#$runs))

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE=OFF \
	-DKX_ONLY="platform/sysroot;vst" >/dev/null || { echo "bench.sh: cannot configure $build" >&2; exit 3; }
cmake --build "$build" --target vst -j"$(nproc)" >/dev/null || { echo "bench.sh: cannot build vst" >&2; exit 3; }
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
ratio() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { printf "%.2f", (d - c) / (b - a) }'; }
within() { awk -v r="$1" -v g="$2" 'BEGIN { exit !(r <= g) }'; }

# sed works on a copy of its own, so that both commit the same table.
cp "$db" "$work/sed-db"
commits=$(( runs / 3 > 0 ? runs / 3 : 1 ))
# Interleaved rounds, so that a change of the machine's load meets both.
grep_ns=0 get_ns=0 sed_ns=0 set_ns=0
for ((round = 0; round < 3; round++)); do
	t0=$(now)
	for ((i = 0; i < runs / 3; i++)); do grep -m1 "^$key=" "$db" >/dev/null; done
	t1=$(now)
	for ((i = 0; i < runs / 3; i++)); do "$vst" get "$key" >/dev/null; done
	t2=$(now)
	for ((i = 0; i < commits / 3; i++)); do sed -i "s/^sys_key_0001=.*/sys_key_0001=v$i/" "$work/sed-db"; done
	t3=$(now)
	for ((i = 0; i < commits / 3; i++)); do "$vst" set "sys_key_0001=v$i"; done
	t4=$(now)
	grep_ns=$((grep_ns + t1 - t0)) get_ns=$((get_ns + t2 - t1))
	sed_ns=$((sed_ns + t3 - t2)) set_ns=$((set_ns + t4 - t3))
done
n=$((runs / 3 * 3)) c=$((commits / 3 * 3))

get_ratio=$(ratio 0 "$grep_ns" 0 "$get_ns")
set_ratio=$(ratio 0 "$sed_ns" 0 "$set_ns")
printf 'database: 2048 entries, %d bytes; %d reads and %d commits each\n' "$(stat -c %s "$db")" "$n" "$c"
printf '%-34s %10s us/run\n' "grep -m1 '^$key=' FILE" "$(per_run 0 "$grep_ns" "$n")"
printf '%-34s %10s us/run\n' "vst get $key" "$(per_run 0 "$get_ns" "$n")"
printf '%-34s %10s us/run\n' "sed -i (one line)" "$(per_run 0 "$sed_ns" "$c")"
printf '%-34s %10s us/run\n' "vst set (commit of 2048 entries)" "$(per_run 0 "$set_ns" "$c")"
printf 'vst get / grep: %s (goal: within 1.5)\n' "$get_ratio"
printf 'vst set / sed -i: %s (goal: within 2)\n' "$set_ratio"
fail=0
within "$get_ratio" 1.5 || { echo "FAIL: vst get is slower than 1.5 times grep"; fail=1; }
within "$set_ratio" 2 || { echo "FAIL: vst set is slower than 2 times sed -i"; fail=1; }
exit $fail
