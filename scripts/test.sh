#!/usr/bin/env bash
# Four builds and the tests: everything with Clang (build/clang) and with
# GCC optimised (build/release, the build the run and benchmark commands
# use), warnings as errors in both; the fuzz targets in a build of their own
# (build/fuzz) and a short run of each from its corpus; then everything with
# GCC under AddressSanitizer and UndefinedBehaviorSanitizer (build/test) and
# every test there. Each step says what it does before it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
step() { echo "test: $*" >&2; }

step "1 of 4: building everything with Clang in build/clang"
CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DX9TR_BENCH=ON >/dev/null
ninja -C build/clang -j "$jobs"
# The optimiser finds warnings of its own; the main job and the benchmarks build this way.
step "2 of 4: building everything with GCC, optimised, in build/release"
bash scripts/build_release.sh -j "$jobs"

# Fuzz smoke run. The fuzz build is a tree of its own: every library carries
# the coverage instrumentation and the sanitizers (fuzz/README.md). The run
# works on a copy of the corpus in a temporary directory, so nothing it finds
# or adds lands in the source tree; on a finding that directory is kept.
step "3 of 4: building the fuzz targets in build/fuzz, then a 5-second run of each"
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DX9TR_SANITIZE=ON -DX9TR_FUZZ=ON -DX9TR_TESTS=OFF >/dev/null
ninja -C build/fuzz -j "$jobs" fuzz_configuration_walk fuzz_acm_interface fuzz_mdlm_interface fuzz_serial_state fuzz_ncm_configuration \
    fuzz_ncm_notification fuzz_ncm_receive fuzz_network_responder
for target in configuration_walk acm_interface mdlm_interface serial_state ncm_configuration ncm_notification ncm_receive \
    network_responder; do
    fuzz_run=$(mktemp -d -t x9tr-fuzz.XXXXXX)
    mkdir "$fuzz_run/corpus" "$fuzz_run/crashes"
    cp fuzz/corpus/$target/* "$fuzz_run/corpus/"
    fuzzer="$PWD/build/fuzz/fuzz/fuzz_$target"
    if ! (cd "$fuzz_run" &&
          ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          "$fuzzer" -max_total_time=5 -timeout=30 -print_final_stats=1 -artifact_prefix="$fuzz_run/crashes/" \
              corpus >"$fuzz_run/fuzz.log" 2>&1); then
        tail -n 60 "$fuzz_run/fuzz.log"
        echo "fuzz_$target found a crash; its input and the whole log are in $fuzz_run" >&2
        exit 1
    fi
    sed -n "s/^stat::\(number_of_executed_units\|average_exec_per_sec\)/fuzz_$target: \1/p" "$fuzz_run/fuzz.log"
    rm -rf "$fuzz_run"
done

step "4 of 4: building everything with GCC under the sanitizers in build/test, then every test"
CXX=g++ cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DX9TR_SANITIZE=ON >/dev/null
ninja -C build/test -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/test
ctest --output-on-failure -j "$jobs"
