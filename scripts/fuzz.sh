#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (build/fuzz) and runs one of them.
#   scripts/fuzz.sh <target> [seconds] [libFuzzer options...]
# <target> is a name from fuzz/corpus/ (sql_statement, t7_table, ...); seconds
# defaults to 60. The fuzzer works on a copy of the target's corpus
# (build/fuzz/run/<target>/corpus: new inputs go there, the committed corpus
# is only read); crash, leak and time-out inputs are kept in
# build/fuzz/run/<target>/crashes/. A target with a dictionary of tokens
# (fuzz/dict/<target>.dict) gets it. Further options go to libFuzzer as they
# stand, e.g. -fork=2 -ignore_crashes=1 to go on after a crash.
# VORN_JOBS sets the number of parallel compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  echo "usage: $0 <target> [seconds] [libFuzzer options...]" >&2
  echo "targets: $(ls fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "no such target: $target (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi

gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
dir=build/fuzz
mkdir -p build
# Runs of several targets at once build one after the other.
(
  flock 9
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    # Asserts stay on; -O1 keeps the runs quick and the reports readable.
    CC=clang CXX=clang++ cmake -S . -B "$dir" "${gen[@]}" -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF \
      -DVORN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
  fi
  cmake --build "$dir" -j "${VORN_JOBS:-$(nproc)}" --target "${target}_fuzz"
) 9>build/.fuzz-build.lock

run="$dir/run/$target"
mkdir -p "$run/corpus" "$run/crashes"
cp -r "fuzz/corpus/$target/." "$run/corpus/"
dict=()
[ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
"$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$run/crashes/" "${dict[@]}" "$@" \
  "$run/corpus"
