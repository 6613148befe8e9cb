#!/usr/bin/env bash
# Builds the calls fuzz target with clang and libFuzzer and runs it for a
# bounded time.  Usage: fuzz.sh SOURCE_DIR WORK_DIR [seconds]
set -euo pipefail
src=$1
work=$2
secs=${3:-20}
if ! command -v clang++ >/dev/null; then
	echo "clang++ not found: fuzz target skipped"
	exit 0
fi
mkdir -p "$work"
bin=$work/fuzz_dial_sdp
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
	-I"$src/voice" -I"$src/ab" -I"$src/platform/sysroot" -I"$src/platform/tapi" -I"$src/platform/unixsock"
	$(pkg-config --cflags sofia-sip-ua libconfig))
libs=($(pkg-config --libs sofia-sip-ua libconfig) -lpthread)
sources=()
for f in "$src"/voice/kelp_*.cpp "$src"/ab/*.cpp "$src"/platform/tapi/*.cpp "$src"/platform/sysroot/*.cpp "$src"/platform/unixsock/*.cpp; do
	sources+=("$f")
done
# The stack's SDP parser, built from the stack's own source of the version
# installed (scripts/setup fetches it) with the fuzzer's instrumentation,
# so that the fuzzer sees its branches too: a library of its own, linked
# before the stack's, whose definitions the parse takes, kelp's check in
# front of the parser included.
stack_ver=$(dpkg-query -W -f='${Version}' libsofia-sip-ua-dev 2>/dev/null || true)
stack_src=${KX_STACK_SRC:-/var/cache/kx40/sofia-sip/$stack_ver}
parser=()
if [ -n "$stack_ver" ] && [ -f "$stack_src/libsofia-sip-ua/sdp/sdp_parse.c" ]; then
	# what the stack's configure would say for this one file
	printf '#define HAVE_STRTOULL 1\n#define longlong long long\n' > "$work/config.h"
	# memory errors, hangs and runaway allocations of the parser reach
	# kelp; its taking the address of a field of a null list pointer after
	# a refused line (never followed: the parse stops there) does not, so
	# it is built without the undefined-behaviour checks
	if clang -std=gnu11 -g -O1 -fPIC -shared -fsanitize=fuzzer-no-link,address \
		-w -I"$work" $(pkg-config --cflags sofia-sip-ua) \
		"$stack_src/libsofia-sip-ua/sdp/sdp_parse.c" -o "$work/libkx_stack_sdp.so" \
		$(pkg-config --libs sofia-sip-ua); then
		parser=(-L"$work" -Wl,-rpath,"$work" -Wl,--no-as-needed -lkx_stack_sdp -Wl,--as-needed)
		echo "the stack's SDP parser instrumented, from $stack_src"
	else
		echo "the stack's SDP parser in $stack_src did not build:" \
			"it is not instrumented, only kelp's code guides the fuzzer"
	fi
else
	echo "the stack's source $stack_ver is not at $stack_src (scripts/setup fetches it):" \
		"its SDP parser is not instrumented, only kelp's code guides the fuzzer"
fi
clang++ "${flags[@]}" "$src/tests/e2e/fuzz/fuzz_dial_sdp.cpp" "${sources[@]}" "${parser[@]}" "${libs[@]}" \
	-o "$bin"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
printf '\x02\x82*05' > "$corpus/local"
printf '\x02\x821205#01' > "$corpus/remote"
printf '\x01\x01#1*#123#' > "$corpus/book"
printf '\x00\x00v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 5000 RTP/AVP 8 18\r\na=rtpmap:8 PCMA/8000\r\n' > "$corpus/sdp"
printf '\x03\x83m=audio 7 RTP/AVP 96\r\nc=IN IP4 x\r\na=rtpmap:96 XXXXXXXXXXXXXXXXXXXXXXX/8000\r\n' > "$corpus/sdp2"
# a text the stack's parser cannot take (the whole input is the SDP text,
# so it begins with "v=0"): let through, it loops allocating, and the
# memory limit and the time-out fail the run
printf 'v=0\r\nm=audio 5000 RTP/AVP 8\r\nm=image 5002 udptl \x01\r\n' > "$corpus/sdp3"
cd "$work"
"$bin" -max_total_time="$secs" -max_len=2048 -rss_limit_mb=1024 -malloc_limit_mb=64 -timeout=10 \
	-print_final_stats=0 "$corpus" 2>&1 | tail -5
