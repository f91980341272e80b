#!/usr/bin/env bash
# Sets up, builds (optimised, and with sanitizers) and runs the whole test suite
# on the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh test
# The optimised build runs other warning analyses; it must stay clean too.
scripts/build.sh release
# A packager builds with Make, where Ninja is missing: configure with Make and
# generate and compile the grammar, the step that depends on the generator
# (the rest of the tree is built above).
cmake -S . -B build/make -G "Unix Makefiles" -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
make -C build/make/sql parse/grammar.cpp.o
cd build/test
ctest --output-on-failure -j "$(nproc)" --timeout 600
