#!/usr/bin/env bash
# Builds one console fuzz target with clang and libFuzzer and runs it for a
# bounded time.  Usage: fuzz.sh SOURCE_DIR WORK_DIR TARGET [seconds]
set -euo pipefail
src=$1
work=$2
target=$3
secs=${4:-20}
if ! command -v clang++ >/dev/null; then
	echo "clang++ not found: fuzz target $target cannot be built (scripts/setup installs clang)"
	exit 1
fi
mkdir -p "$work"
bin=$work/$target
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	-I"$src/console" \
	"$src/tests/console/fuzz/$target.cpp" \
	"$src"/console/pk_filter.cpp "$src"/console/pk_ring.cpp "$src"/console/pk_request.cpp \
	"$src"/console/tw_cmd.cpp -o "$bin"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
case $target in
fuzz_request)
	printf 'w;3;ls;2;' > "$corpus/w"
	printf 'r;3;10\0' > "$corpus/r"
	printf 'c;3;;;1;' > "$corpus/c"
	printf 'w;3;l\x1b[2J\x9b1;2m;99999999999;' > "$corpus/esc"
	;;
fuzz_query)
	printf 'port=3;w;ls' > "$corpus/w"
	printf 'port=2;c;13' > "$corpus/c"
	printf -- '-pttyS12 -r 0' > "$corpus/argv"
	;;
esac
cd "$work"
"$bin" -max_total_time="$secs" -max_len=8192 -print_final_stats=0 "$corpus" 2>&1 | tail -5
