#!/usr/bin/env bash
# Sets up, builds with sanitizers and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh test
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600
