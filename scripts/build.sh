#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised, with tests and benchmarks)
#   scripts/build.sh test      -> build/test (address and undefined-behaviour sanitizers)
#   scripts/build.sh main      -> build/main (optimised; only the programs the main job runs)
#   scripts/build.sh make      -> build/make (the Unix Makefiles generator: the SQL grammar and vorn_diagsend,
#                                 the program with the fewest sources to build, without debug information and
#                                 without precompiled headers, so that its sources show they include what they use)
# VORN_JOBS sets the number of parallel compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
targets=()
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF) ;;
  # Debug information of the sanitizer tree: line tables and function names,
  # what the sanitizers' reports and a debugger's backtraces read.
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVORN_SANITIZE=ON) ;;
  main)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF)
    targets=(--target tblupgrade dictdump shmwatch vorn_pstat_demo vorn_sql_demo connhost hostconsole vorn_standin vorn_pam_serial dataserve)
    ;;
  make)
    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0
           -DVORN_SANITIZE=OFF -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_PCH=OFF)
    ;;
  *) echo "usage: $0 release|test|main|make" >&2; exit 2 ;;
esac

gen=()
if [ "$kind" = make ]; then
  gen=(-G "Unix Makefiles")
elif command -v ninja >/dev/null; then
  gen=(-G Ninja)
fi
dir="build/$kind"
# A tree whose configuration stopped part-way (a package missing, say) has a
# cache but no build files: it is configured again.
if [ ! -f "$dir/CMakeCache.txt" ] || { [ ! -f "$dir/build.ninja" ] && [ ! -f "$dir/Makefile" ]; }; then
  cmake -S . -B "$dir" "${gen[@]}" "${flags[@]}"
fi
if [ "$kind" = make ]; then
  make -C "$dir/sql" --no-print-directory parse/grammar.cpp.o
  targets=(--target vorn_diagsend)
fi
cmake --build "$dir" -j "${VORN_JOBS:-$(nproc)}" "${targets[@]}"
