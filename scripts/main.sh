#!/usr/bin/env bash
# Sets up, builds and runs the system's main job on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh main

echo "This runs the table conversion (tblupgrade) on a sample database, a few SQL queries over the converted tables, dictdump, shmwatch, and sessions in the process-status segment listed by hostconsole, and ends with what the conversion did. (The benchmarks have their own command: see README.)"

bin=build/main
demo=$bin/tools/shmwatch/vorn_pstat_demo   # a demo helper, not one of the programs
sqldemo=$bin/tools/sqldemo/vorn_sql_demo   # a demonstration driver, not one of the programs

# A private platform root for the named kernel objects of this run.
root=$(mktemp -d)
export VORN_PLATFORM_ROOT=$root
export SYSTEMID=12
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$root"' EXIT
segments() { $demo has VORN_ODBC_SHMEM_SYSID_c || true; $demo has VORN_PSTAT_SHMEM_SYSID_c || true; }
wait_for() { for _ in $(seq 500); do [ -e "$1" ] && return 0; sleep 0.01; done; echo "timed out waiting for $1" >&2; return 1; }

echo
echo "== a sample database of old-format tables (versions 2 to 6, .dd and .sq dictionaries, two indexes each)"
python3 storage/tests/fixtures/gen/sample_database.py --sample-database "$root" 3000
export VORN_SOURCES=/vconf.xml
ls -l "$root/sample/data"

# The same bytes copied with cp, for the summary's ratio.
old_bytes=$(du -cb "$root"/sample/data/* | tail -1 | cut -f1)
mkdir "$root/cp-copy"
cp_start=$(date +%s%N)
cp "$root"/sample/data/* "$root/cp-copy/"
cp_ns=$(( $(date +%s%N) - cp_start ))
rm -rf "$root/cp-copy"

echo
echo "== tblupgrade converts every table of the catalogue with its indexes (-i); its log:"
set +e
upgrade_start=$(date +%s%N)
$bin/tools/tblupgrade/tblupgrade -i -l /sample/upgrade.log -d sample '*'
code=$?
upgrade_ns=$(( $(date +%s%N) - upgrade_start ))
set -e
cat "$root/sample/upgrade.log"
echo "  tblupgrade ended with exit code $code"
ls -l "$root/sample" "$root/sample/data"

echo
echo "== a few SQL queries over the converted tables (a demonstration driver)"
set +e
$sqldemo sample \
  "SELECT GRP, COUNT(*) AS N FROM CUSTOMERS GROUP BY GRP ORDER BY GRP" \
  "SELECT C.\"KEY\", C.GRP, O.GRP, O.TXT FROM CUSTOMERS C, ORDERS O WHERE C.\"KEY\" = O.\"KEY\" AND C.\"KEY\" < 'K10000' ORDER BY C.\"KEY\"" \
  "SELECT \"KEY\", GRP, TXT FROM STOCK WHERE \"KEY\" < 'K00300' ORDER BY \"KEY\"" \
  "UPDATE LEDGER SET TXT = 'done' WHERE GRP = 'G003'" \
  "SELECT TXT, COUNT(*) AS N FROM LEDGER WHERE GRP = 'G003' GROUP BY TXT"
echo "  the driver ended with exit code $?"
set -e

echo
echo "== the dictionary of CUSTOMERS, and the schema its converted table stores (dictdump)"
$bin/tools/dictdump/dictdump /sample/dict/customers.dd
$bin/tools/dictdump/dictdump -s /sample/data/cust2.vdb

echo
echo "== shmwatch holds the data server's segment (SYSTEMID=12) until VISERIAL_EVENT is set"
$bin/tools/shmwatch/shmwatch &
shmwatch_pid=$!
wait_for "$root/run/vorn/kobj/G.VORN_ODBC_SHMEM_SYSID_c"
segments

echo
echo "== two sessions claim partition entries in the process-status segment"
$demo hold alice &
alice=$!
$demo hold bob-the-operator &
bob=$!
for _ in $(seq 500); do [ "$($demo list | grep -c partition\ )" -ge 2 ] && break; sleep 0.01; done
$demo list
echo
echo "== hostconsole lists the sessions of the process-status segment (-b)"
$bin/tools/hostconsole/hostconsole -b
segments
$demo signal VORN_DEMO_DONE
wait $alice $bob

echo
echo "== setting VISERIAL_EVENT ends shmwatch; its segment goes with it"
$demo signal VISERIAL_EVENT
set +e
wait "$shmwatch_pid"
code=$?
set -e
echo "  shmwatch ended with exit code $code"
segments

echo
echo "== what the conversion did"
# Each converted table's log line: Table "NAME": <read> records read, <copied> copied
awk -v code="$code" -v ns="$upgrade_ns" -v cp_ns="$cp_ns" -v bytes="$old_bytes" '
  / records read, / { tables++; records += $(NF - 1) }
  END {
    ms = ns / 1e6; cp_ms = cp_ns / 1e6
    printf "  tables converted: %d (tblupgrade exit code %d)\n", tables, code
    printf "  records copied:   %d\n", records
    printf "  time taken:       %.1f ms for %d bytes of old tables\n", ms, bytes
    ratio = cp_ms > 0 ? ms / cp_ms : 0
    printf "  cp of those bytes: %.1f ms; the conversion took %.1f times as long\n", cp_ms, ratio
  }' "$root/sample/upgrade.log"
