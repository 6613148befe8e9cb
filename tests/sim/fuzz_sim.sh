#!/bin/sh
# Builds the simulator's fuzz target with clang's libFuzzer and runs it for
# a bounded time.  Usage: fuzz_sim.sh SOURCE_DIR WORK_DIR SECONDS
set -e
src=$1
work=$2
secs=${3:-20}
rm -rf "$work"
mkdir -p "$work/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/platform/tapi" -I"$src/platform/sysroot" -I"$src/platform/unixsock" -I"$src/sim" \
  "$src/sim/fuzz/tsim_fuzz.cpp" "$src/sim/tsim_req.cpp" "$src/sim/tsim_ctl.cpp" \
  "$src/sim/tsim_layout.cpp" "$src/sim/tsim_voice.cpp" "$src/sim/tsim_bringup.cpp" "$src/sim/tsim_kernel_none.cpp" \
  "$src/platform/tapi/tapi_reqs.cpp" "$src/platform/unixsock/unixsock.cpp" -o "$work/tsim_fuzz"
# a few seeds: a control session, an event request, a voice packet
printf '\002offhook 8\ndtmf 9 12*# 3\nevent chip1 0x40000001 2\nstate 8\nchip 1\nfail any 2 5 7\nstat 8 nPks 5\nlog\n' > "$work/corpus/ctl"
printf '\000\001\040\000\000\000\000\000\000\000\000\000\000\377\377\000\000' > "$work/corpus/req"
printf '\001\000\200\022\000\001\000\000\000\240\165\000\000\010TSIM\000\000\000\001\000\010' > "$work/corpus/voice"
cd "$work"
./tsim_fuzz -max_total_time="$secs" -max_len=4096 -print_final_stats=0 corpus
