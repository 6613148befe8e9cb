#!/bin/sh
# Builds the drv_qvatab fuzz target with clang's libFuzzer (the stand-in
# kernel in the program, the driver as its module) and runs it for a
# bounded time.  Usage: fuzz_qvatab.sh SOURCE_DIR WORK_DIR SECONDS
set -e
src=$1
work=$2
secs=${3:-20}
rm -rf "$work"
mkdir -p "$work/corpus"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
clang -std=gnu11 -g -O1 -fPIC -shared $san -nostdinc -fvisibility=hidden -fno-common \
  -DKBUILD_MODNAME='"drv_qvatab"' -I"$src/platform/kernel/include" -I"$src/platform/tapi" \
  "$src/drivers/telephony/drv_qvatab.c" -o "$work/drv_qvatab.so"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer $san -rdynamic \
  -I"$src/platform/kernel/include" -I"$src/platform/kernel/src" -I"$src/platform/sysroot" \
  -I"$src/platform/tapi" -I"$src/drivers/telephony/host" \
  -DKX_QVATAB_MODULE_PATH="\"$work/drv_qvatab.so\"" \
  "$src/tests/kernel/fuzz_qvatab.cpp" "$src/drivers/telephony/host/qvatab_host.cpp" \
  "$src"/platform/kernel/src/*.cpp "$src/platform/sysroot/sysroot.cpp" \
  -ldl -lpthread -o "$work/qvatab_fuzz"
# seeds: two boards and every operation once
printf '\002\002\306\000\003\377\000\000\001\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\001\002\003\163\000\040\003\007\000\004\005\252\005\002\006\006\007\001\000' > "$work/corpus/all"
printf '\005\002\377\000\003\377\000\004\377\000\005\377\000\006\377\000\004\007\001\000\001\000' > "$work/corpus/five"
cd "$work"
KX_QVATAB_MODULE="$work/drv_qvatab.so" ./qvatab_fuzz -max_total_time="$secs" -max_len=1024 -print_final_stats=0 corpus
