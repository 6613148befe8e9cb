#!/bin/sh
# Builds the lintra fuzz target with clang's libFuzzer (the stand-in kernel
# and the card model in the program, the driver as its module) and runs it
# for a bounded time; the kernel and its card live across the inputs.
# Usage: fuzz_lintra.sh SOURCE_DIR WORK_DIR SECONDS
set -e
src=$1
work=$2
secs=${3:-20}
rm -rf "$work"
mkdir -p "$work/corpus"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
clang -std=gnu11 -g -O1 -fPIC -shared $san -nostdinc -fvisibility=hidden -fno-common \
  -DKBUILD_MODNAME='"lintra"' -I"$src/platform/kernel/include" \
  "$src"/drivers/shdsl/tmx7h_*.c -o "$work/lintra.so"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer $san -rdynamic \
  -I"$src/platform/kernel/include" -I"$src/platform/sysroot" -I"$src/sim/sdfe4" \
  -I"$src/drivers/shdsl" \
  "$src/tests/shdsl/fuzz_lintra.cpp" "$src/sim/sdfe4/sdfe4.cpp" \
  "$src"/platform/kernel/src/*.cpp "$src/platform/sysroot/sysroot.cpp" \
  -ldl -lpthread -o "$work/lintra_fuzz"
# seeds: link events, settings, reads and time
printf '\000\002\003\002\000\000\000\001\001\021\000\003\001\007\00040:5:3\003\024\002\001' > "$work/corpus/events"
printf '\101\003\005\061\062\060\060\060\102\003\203\005\003\012' > "$work/corpus/files"
printf '\001\010\001\061\001\026\002\060\012\001\013\001\061\002\013' > "$work/corpus/apply"
cd "$work"
KX_LINTRA_MODULE="$work/lintra.so" ./lintra_fuzz -max_total_time="$secs" -max_len=512 -print_final_stats=0 -detect_leaks=0 corpus
