#!/usr/bin/env bash
# Sets up, builds and runs the system's main job on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh main

echo "This runs the table conversion (tblupgrade) on a sample database, a few SQL queries over the converted tables, dictdump, shmwatch, sessions in the process-status segment listed by hostconsole, connhost serving a telnet login, and ends with what the conversion did. (The benchmarks have their own command: see README.)"

bin=build/main
demo=$bin/tools/shmwatch/vorn_pstat_demo   # a demo helper, not one of the programs
sqldemo=$bin/tools/sqldemo/vorn_sql_demo   # a demonstration driver, not one of the programs

# A private platform root for the named kernel objects of this run.
root=$(mktemp -d)
export VORN_PLATFORM_ROOT=$root
export SYSTEMID=12
connhost_demo=$bin/tools/connhost/vorn_connhost_demo   # a demo helper, not one of the programs
service_up=""
trap 'kill $(jobs -p) 2>/dev/null || true; [ -z "$service_up" ] || $connhost_demo stop DemoLogin >/dev/null 2>&1 || true; rm -rf "$root"' EXIT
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
echo "== connhost serves a telnet-style login on a loopback port"
# A test account of its own, through pam_wrapper (pam_matrix checks the
# password) and nss_wrapper (the account database): the machine's PAM
# configuration and accounts are not touched. As root the session runs as
# the account (uid 4242); otherwise the account is the caller's own.
accounts=$root/accounts
mkdir -p "$accounts/pam.d" "$accounts/home/demo" "$root/bin"
chmod 755 "$root" "$accounts" "$accounts/home" "$accounts/home/demo"
if [ "$(id -u)" -eq 0 ]; then uid=4242; gid=4242; else uid=$(id -u); gid=$(id -g); fi
echo "demo:x:$uid:$gid:Demo user:$accounts/home/demo:/bin/sh" > "$accounts/passwd"
echo "demo:x:$gid:" > "$accounts/group"
echo "demo:demo-password:connhost" > "$accounts/passdb"
matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
for stage in auth account password session; do
  echo "$stage required $matrix passdb=$accounts/passdb"
done > "$accounts/pam.d/connhost"
# The service and the session program live in the root's /bin.
ln -sf "$(realpath $bin/tools/connhost/connhost)" "$root/bin/connhost"
ln -sf "$(realpath $bin/tools/common/vorn_standin)" "$root/bin/vorn_standin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The service manager hands the service the wrappers' variables it is told to pass.
VORN_SERVICE_PASSENV="LD_PRELOAD PAM_WRAPPER PAM_WRAPPER_SERVICE_DIR NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP" \
LD_PRELOAD="/usr/lib/x86_64-linux-gnu/libpam_wrapper.so /usr/lib/x86_64-linux-gnu/libnss_wrapper.so" \
PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$accounts/pam.d" \
NSS_WRAPPER_PASSWD="$accounts/passwd" NSS_WRAPPER_GROUP="$accounts/group" \
  $connhost_demo start DemoLogin "$port" /bin/vorn_standin "Demo server" "-n -r"
service_up=1
echo "-- Debian's telnet logs in as demo (the password is typed but not shown); the session (the"
echo "   stand-in session program) reports its user, groups, folder, the descriptors it was given and"
echo "   its environment (the login pairs last), then echoes a line:"
python3 tools/connhost/tests/telnet_client.py "$port" \
  "expect=Login:" "send=demo TERM=vt100 LANG=en" "expect=Password:" "send=demo-password" \
  "expect=STANDIN pid=" "send=hello from telnet" "expect=hello from telnet" "send=.exit 0" "eof"
echo
$connhost_demo stop DemoLogin
service_up=""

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
