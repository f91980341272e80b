#!/usr/bin/env bash
# Sets up, builds the sanitizer tree (build/test) and runs the whole test suite
# in it, the benchmarks' smoke runs included; checks that the Makefile
# generator builds; ends with the slowest tests of the run.
#   scripts/test.sh            what CI runs
#   scripts/test.sh --release  also builds the optimised tree (build/release),
#                              whose optimiser runs further warning analyses
# A compiler cache (ccache) is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

release=0
for arg in "$@"; do
  case "$arg" in
    --release) release=1 ;;
    *) echo "usage: $0 [--release]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
scripts/build.sh test
if ((release)); then
  scripts/build.sh release
fi
# A packager builds with Make where Ninja is missing: the grammar (the step
# that depends on the generator) and one small program, built with Make.
scripts/build.sh make

cd build/test
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 --output-junit junit.xml || status=$?
python3 - junit.xml <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time") or 0), c.get("name")) for c in ET.parse(sys.argv[1]).iter("testcase")]
cases.sort(reverse=True)
print("Slowest tests:")
for seconds, name in cases[:10]:
    print(f"  {seconds:8.2f} s  {name}")
PY
exit "$status"
