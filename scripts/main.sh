#!/usr/bin/env bash
# Sets up, builds and runs the system's main job on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh main

echo "This installs the programs into a private platform root and runs there the table conversion (tblupgrade) on a sample database, a few SQL queries over the converted tables, dictdump, shmwatch, dataserve, sessions in the process-status segment listed by hostconsole, a connection service configured, installed, started and stopped with hostconsole and serving a telnet login through connhost, and ends with what the conversion did. (The benchmarks have their own command: see README.)"

build=build/main
demo=$build/tools/shmwatch/vorn_pstat_demo   # a demo helper, not one of the programs
sqldemo=$build/tools/sqldemo/vorn_sql_demo   # a demonstration driver, not one of the programs

# A private platform root for the named kernel objects, the registry, the
# service manager and the installed programs of this run.
root=$(mktemp -d)
chmod 755 "$root"
export VORN_PLATFORM_ROOT=$root
export SYSTEMID=12
# Registering the programs and installing services is the administrators'
# work: root, or (for a run as another account) the account's own group named
# as the administration group of this private root.
[ "$(id -u)" -eq 0 ] || export VORN_ADMIN_GROUP=$(id -g)
bin=$root/usr/local/bin   # where the programs are installed in the root
service_up=""
trap 'kill $(jobs -p) 2>/dev/null || true; [ -z "$service_up" ] || $bin/hostconsole -u DemoLogin >/dev/null 2>&1 || true; rm -rf "$root"' EXIT
segments() { $demo has VORN_ODBC_SHMEM_SYSID_c || true; $demo has VORN_PSTAT_SHMEM_SYSID_c || true; }
wait_for() { for _ in $(seq 500); do [ -e "$1" ] && return 0; sleep 0.01; done; echo "timed out waiting for $1" >&2; return 1; }
crlf() { tr -d '\r'; }

echo
echo "== the programs are installed into the platform root (cmake --install, DESTDIR the root, <root> below),"
echo "   with the folders the platform keeps its state in"
DESTDIR=$root cmake --install $build --prefix /usr/local | sed -e "s|$root|<root>|g" -e 's/^-- /  /'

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
$bin/tblupgrade -i -l /sample/upgrade.log -d sample '*'
upgrade_code=$?
upgrade_ns=$(( $(date +%s%N) - upgrade_start ))
set -e
cat "$root/sample/upgrade.log"
echo "  tblupgrade ended with exit code $upgrade_code"
echo "  Each table's file had 3000 record slots, every seventh of them a deleted record: all 3000 are"
echo "  read, and the 2572 live ones copied into the new type-7 file (<name>.vdb)."
ls -l "$root/sample" "$root/sample/data"
echo "  Beside each old file its renamed original (<file>.bak), and beside each new table the side file"
echo "  <table file>.undo that a writer keeps: it holds an undo image only while a write that spans"
echo "  several 4 KB blocks is on its way, so that a process killed inside it leaves no half-written"
echo "  page (the next writer puts the old bytes back); otherwise it is marked empty (its first four"
echo "  bytes zero) and keeps its size. catalog.vdb.bak is the catalogue as it was before the run."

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
$bin/dictdump /sample/dict/customers.dd
$bin/dictdump -s /sample/data/cust2.vdb

echo
echo "== shmwatch holds the data server's segment (SYSTEMID=12) until VISERIAL_EVENT is set"
$bin/shmwatch &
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
$bin/hostconsole -b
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
echo "== dataserve passes its arguments to DoDataserve of the core runtime library (libvcore.so), which is"
echo "   not part of this tool set; it is loaded only from dataserve's own folder. Without it the loader"
echo "   refuses to start the program:"
set +e
$bin/dataserve --sample-argument 2>&1 | sed "s|$root||g"
echo "  dataserve ended with exit code ${PIPESTATUS[0]}"
echo "-- with the build's link-time stand-in of the library beside it, the stand-in's entry answers:"
cp $build/tools/dataserve/import/libvcore.so "$bin/"
$bin/dataserve --sample-argument
echo "  dataserve ended with exit code $?"
rm "$bin/libvcore.so"
set -e

echo
echo "== a connection service: registration, configuration, install, start, a telnet login, stop"
# A test account of its own, through pam_wrapper (pam_matrix checks the
# password) and nss_wrapper (the account database): the machine's PAM
# configuration and accounts are not touched. As root the session runs as
# the account (uid 4242); otherwise the account is the caller's own.
. tools/tests/wrapped_login.sh
wrapped_login_make "$root/accounts" "$build"
# The session program: the stand-in (a test program of the build, installed
# here by hand as a provider's program would be).
install -D -m 755 $build/tools/common/vorn_standin "$root/opt/standin/vorn_standin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "-- each program registers itself (as root or the administration group): connhost records its path"
echo "   (ServicePath), hostconsole its path (the event-message file), its event source and the TCP"
echo "   keep-alive default, and the session program registers itself as the service provider Standin"
echo "   (provider_register); all three end with exit code 0:"
echo "   \$ connhost /RegServer; hostconsole /RegServer; /opt/standin/vorn_standin /RegServer"
$bin/connhost /RegServer
$bin/hostconsole /RegServer
$root/opt/standin/vorn_standin /RegServer
echo "-- what they wrote (HKLM\\SOFTWARE\\Wendmoor\\HostConsole in the administrators' registry hive,"
echo "   var/lib/vorn/registry-admin/admin.hive):"
awk '/^key / { show = index($0, "\"SOFTWARE\\Wendmoor\\HostConsole") == 5; if (show) print "  " $0; next }
     show && /REG_SZ/ { v = $0; gsub(/%00/, "", v); print "    " v }' "$root/var/lib/vorn/registry-admin/admin.hive"
echo "-- hostconsole configures the service DemoLogin on provider Standin, loopback port $port only (-L),"
echo "   the session program's command -n -r:"
echo "   \$ hostconsole -a DemoLogin -p Standin -c \"-n -r\" -l $port -L"
$bin/hostconsole -a DemoLogin -p Standin -c "-n -r" -l "$port" -L
echo "   exit code $?; the configured services (-e):"
$bin/hostconsole -e | crlf
# The service manager hands the service the wrappers' variables it is told
# to pass; the service runs as the account that starts it.
export VORN_SERVICE_PASSENV="$wrapped_passenv"
# shellcheck disable=SC2163
export $wrapped_env
wrappers=$wrapped_preload
echo "-- installing it (-i) creates the service (its program connhost, from ServicePath), writes its"
echo "   Parameters and starts it:"
echo "   \$ hostconsole -i DemoLogin"
service_up=1
LD_PRELOAD=$wrappers $bin/hostconsole -i DemoLogin
echo "   exit code $?"
$bin/hostconsole -e | crlf
echo "-- Debian's telnet logs in as demo (the password is typed but not shown); the session (the"
echo "   stand-in session program) reports its user, groups, folder, the descriptors it was given and"
echo "   its environment (the login pairs last), then echoes a line:"
python3 tools/connhost/tests/telnet_client.py "$port" \
  "expect=Login:" "send=demo TERM=vt100 LANG=en" "expect=Password:" "send=demo-password" \
  "expect=STANDIN pid=" "send=hello from telnet" "expect=hello from telnet" "send=.exit 0" "eof"
echo
echo "-- stopping it (-t), starting it again (-s), stopping it:"
for step in "-t" "-s" "-t"; do
  echo "   \$ hostconsole $step DemoLogin"
  LD_PRELOAD=$wrappers $bin/hostconsole $step DemoLogin
  $bin/hostconsole -e | crlf | tail -n 1
done
echo "-- uninstalling it (-u) and removing its configuration (-r):"
echo "   \$ hostconsole -u DemoLogin; hostconsole -r DemoLogin"
$bin/hostconsole -u DemoLogin
service_up=""
code=0
$bin/hostconsole -r DemoLogin || code=$?
echo "   exit codes 0 and $code; the configured services (-e) list none:"
$bin/hostconsole -e | crlf
unset VORN_SERVICE_PASSENV PAM_WRAPPER PAM_WRAPPER_SERVICE_DIR NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP

echo
echo "== what the conversion did"
# Each converted table's log line: Table "NAME": <read> records read, <copied> copied
awk -v code="$upgrade_code" -v ns="$upgrade_ns" -v cp_ns="$cp_ns" -v bytes="$old_bytes" '
  / records read, / { tables++; records += $(NF - 1) }
  END {
    ms = ns / 1e6; cp_ms = cp_ns / 1e6
    printf "  tables converted: %d (tblupgrade exit code %d)\n", tables, code
    printf "  records copied:   %d\n", records
    printf "  time taken:       %.1f ms for %d bytes of old tables\n", ms, bytes
    ratio = cp_ms > 0 ? ms / cp_ms : 0
    printf "  cp of those bytes: %.1f ms; the conversion took %.1f times as long\n", cp_ms, ratio
  }' "$root/sample/upgrade.log"
