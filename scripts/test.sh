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
# The address sanitizer keeps freed blocks from reuse up to 256 MB a process
# by default, and a process that frees much touches as much memory again: a
# fifth of the processor time of the heaviest test processes. A smaller
# quarantine still catches a use after free within a test's recent frees.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Each test process writes the times of its cases here (cmake/VornTestDiscover.cmake).
rm -rf Testing/cases
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 --output-junit junit.xml || status=$?
python3 - junit.xml Testing/cases <<'PY'
import glob
import sys
import xml.etree.ElementTree as ET
# A test of CTest runs one suite, or one case of a long suite, of a test
# program, whose own report gives each case's time; the others (fixture
# checks, corpus replays, benchmark runs) are timed by CTest alone.
cases, suites = [], set()
for path in glob.glob(sys.argv[2] + "/*.xml"):
    for suite in ET.parse(path).iter("testsuite"):
        suites.add(suite.get("name"))
        for case in suite.iter("testcase"):
            if case.get("result") != "suppressed":
                name = f"{case.get('classname')}.{case.get('name')}"
                cases.append((float(case.get("time") or 0), name))
for test in ET.parse(sys.argv[1]).iter("testcase"):
    name = test.get("name")
    if name not in suites and name.split(".")[0] not in suites:
        cases.append((float(test.get("time") or 0), name))
cases.sort(reverse=True)
print(f"Slowest tests (of {len(cases)}):")
for seconds, name in cases[:10]:
    print(f"  {seconds:8.2f} s  {name}")
PY
exit "$status"
