#!/usr/bin/env bash
# Builds one kelp fuzz target with clang and libFuzzer and runs it for a
# bounded time.  Usage: fuzz.sh SOURCE_DIR WORK_DIR TARGET [seconds]
set -euo pipefail
src=$1
work=$2
target=$3
secs=${4:-20}
if ! command -v clang++ >/dev/null; then
	echo "clang++ not found: fuzz target $target skipped"
	exit 0
fi
mkdir -p "$work"
bin=$work/$target
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
	-I"$src/voice" -I"$src/ab" -I"$src/platform/sysroot" -I"$src/platform/unixsock" $(pkg-config --cflags sofia-sip-ua libconfig))
libs=($(pkg-config --libs sofia-sip-ua libconfig))
case $target in
fuzz_conf)
	sources=("$src/voice/kelp_conf.cpp" "$src/voice/kelp_codec.cpp")
	;;
fuzz_request)
	sources=("$src/voice/kelp_server_if.cpp" "$src/platform/unixsock/unixsock.cpp")
	;;
esac
clang++ "${flags[@]}" "$src/tests/voice/fuzz/$target.cpp" "${sources[@]}" \
	"$src/platform/sysroot/sysroot.cpp" "${libs[@]}" -o "$bin"
corpus=$(mktemp -d)
# the target's own root lives under a directory of this run only, so that
# targets running side by side never remove each other's files
scratch=$(mktemp -d)
export TMPDIR=$scratch
trap 'rm -rf "$corpus" "$scratch"' EXIT
case $target in
fuzz_conf)
	printf '\x05voice_freq = ( ("05", "*", "04", "g729", "20", 18, "rtp", "fixed", "off", 0, 40, 40, 40) );' > "$corpus/vf"
	printf '\x02route_table = ( ("1", "127.0.0.1"), ("22", "10.0.0.1") );' > "$corpus/rt"
	printf '\x09int_codecs = ( ("aLaw", "20", 8, "rtp", "adaptive", "on", 1.5, 20, 10, 60) );' > "$corpus/cod"
	printf '\x07hot_line = ( ("01", "1234567890123456789012345678901234567890123") );' > "$corpus/hl"
	printf '\x01fxo_prms = ( ("99", "pulse"), () );' > "$corpus/fxo"
	;;
fuzz_request)
	printf 'get_jb_stat[all;json]' > "$corpus/jb"
	printf 'get_rtcp_stat[12;cli]' > "$corpus/rtcp"
	printf 'jbt[x;y]' > "$corpus/jbt"
	printf 'shutdown' > "$corpus/sd"
	;;
esac
cd "$work"
export LSAN_OPTIONS=suppressions=$src/tests/voice/fuzz/lsan.supp:print_suppressions=0
"$bin" -max_total_time="$secs" -max_len=4096 -print_final_stats=0 "$corpus" 2>&1 | tail -5
