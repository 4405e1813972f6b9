#!/usr/bin/env bash
# Configures and builds the optimised tree, build/release: GCC, Release,
# with the tests and the benchmarks configured. run.sh, test.sh and bench.sh
# all build here, so the same optimised build is made once and only what
# changed is built again. Arguments go to ninja (targets, -j N); none builds
# everything. What it does goes to stderr, ninja's progress with it, so the
# output of a program run afterwards stays clean for a pipe.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/release/CMakeCache.txt ]; then
    echo "build: configuring build/release, the optimised build; its first build takes some minutes" >&2
fi
CXX=g++ cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DX9TR_SANITIZE=OFF \
    -DX9TR_TESTS=ON -DX9TR_BENCH=ON -DX9TR_FUZZ=OFF >/dev/null

targets=()
skip=0
for word in "$@"; do
    if [ $skip -eq 1 ]; then
        skip=0
    elif [ "$word" = "-j" ]; then
        skip=1
    elif [[ $word != -* ]]; then
        targets+=("$word")
    fi
done
echo "build: ${targets[*]:-everything} in build/release" >&2
cd build/release
ninja "$@" >&2
