#!/usr/bin/env bash
# Builds the x9tr program in the optimised build (build/release, shared with
# the test and benchmark commands) and runs it; with no arguments it runs the
# main job on the built-in default handset. Arguments go to x9tr. Building
# shows its progress on stderr; stdout is the program's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build_release.sh x9tr
exec build/release/tools/x9tr "$@"
