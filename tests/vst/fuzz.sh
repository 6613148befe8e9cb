#!/usr/bin/env bash
# Builds the store's fuzz target with clang and libFuzzer and runs it briefly.
# Usage: fuzz.sh SOURCE_DIR WORK_DIR [seconds]
set -euo pipefail
src=$1
work=$2
secs=${3:-20}
if ! command -v clang++ >/dev/null; then
	echo "clang++ not found: fuzz target skipped"
	exit 0
fi
mkdir -p "$work"
bin=$work/vst_fuzz
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined \
	-I"$src/vst" -I"$src/platform/sysroot" \
	"$src/tests/vst/vst_fuzz.cpp" "$src"/vst/vst_table.cpp "$src"/vst/vst_file.cpp \
	"$src"/vst/vst_cmd.cpp "$src"/vst/vst_cli.cpp "$src/platform/sysroot/sysroot.cpp" \
	-lmd -o "$bin"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
printf 'VST\na=1\nb\\=c=\\101\\7x\\777\nVST END\n' > "$corpus/seed1"
printf '*a*\\*b\0xxab*b' > "$corpus/seed2"
cd "$work"
"$bin" -max_total_time="$secs" -max_len=4096 -print_final_stats=0 "$corpus" 2>&1 | tail -5
