#!/usr/bin/env bash
# Builds and runs the benchmarks in the optimised build (build/release,
# shared with the run and test commands; no sanitizers). Arguments go to the
# benchmark program, e.g. --benchmark_filter=Collection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build_release.sh x9tr_bench
exec build/release/bench/x9tr_bench "$@"
