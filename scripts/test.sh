#!/usr/bin/env bash
# Sets up, builds (optimised, and with sanitizers) and runs the whole test suite
# on the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh test
# The optimised build runs other warning analyses; it must stay clean too.
scripts/build.sh release
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600
