#!/usr/bin/env bash
# Sets up, builds and runs the system's main job on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release

echo "The table conversion (tblupgrade) is not built yet; this runs what the runtime library does so far: its allocator against malloc."
build/release/bench/heap_bench --benchmark_min_time=0.05
