#!/usr/bin/env bash
# Installs a build tree with `cmake --install` into a temporary platform root
# (DESTDIR, prefix /usr/local), under a umask that would leave folders group
# writable, checks what was installed and the modes of the platform's folders,
# then runs the installed programs there: each answers, connhost and
# hostconsole register themselves (which needs the administrators' hive, read
# only from folders no one else may change), and dataserve finds its core
# library only beside itself.
# Then it installs for platform roots other than "/": a prefix outside the
# root is refused before anything is installed, with the commands that work;
# a prefix under the root, and DESTDIR naming the root, install the programs
# and the folders into the root itself; and in such a root the connection
# service's road runs: registration, a service configured, installed and
# Listening, one telnet login (Debian's telnet, through pam_wrapper and
# nss_wrapper), the service uninstalled and its configuration removed.
#   install_test.sh <cmake> <build tree>
set -euo pipefail
cmake_cmd=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
root2=$(mktemp -d)
# (Every account reaches a platform root: the session runs as the test account.)
chmod 755 "$root2"
root3=$(mktemp -d)
outside=$(mktemp -d)
service_up=""
cleanup() {
  [ -z "$service_up" ] || VORN_PLATFORM_ROOT=$root2 "$root2/opt/vorn/bin/hostconsole" -u Road >/dev/null 2>&1 || true
  kill $(jobs -p) 2>/dev/null || true
  rm -rf "$root" "$root2" "$root3" "$outside"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

umask 002
unset VORN_OBJECT_GROUP VORN_ADMIN_GROUP
DESTDIR=$root VORN_PLATFORM_ROOT=/ "$cmake_cmd" --install "$build" --prefix /usr/local > "$root.log" ||
  { cat "$root.log"; rm -f "$root.log"; fail "cmake --install"; }
rm -f "$root.log"

bin=$root/usr/local/bin
for p in tblupgrade dictdump connhost hostconsole dataserve shmwatch; do
  [ -x "$bin/$p" ] || fail "$bin/$p is not installed"
done
[ -f "$root/usr/local/share/doc/vorn/examples/pam.d/connhost" ] || fail "the PAM example is not installed"

# The platform's folders, with their modes whatever the umask.
while read -r folder mode; do
  [ -d "$root/$folder" ] || fail "$folder is not made"
  got=$(stat -c %a "$root/$folder")
  [ "$got" = "$mode" ] || fail "$folder has mode $got, not $mode"
done <<'MODES'
var/lib/vorn 755
var/lib/vorn/registry 2775
var/lib/vorn/registry-admin 755
var/log/vorn 1777
run/vorn 755
run/vorn/kobj 1777
run/vorn/locks 1777
run/vorn/pipes 1777
run/vorn/services 755
tmp 1777
MODES

export VORN_PLATFORM_ROOT=$root
# Registration writes administrators' keys: root, or the administration group.
[ "$(id -u)" -eq 0 ] || export VORN_ADMIN_GROUP=$(id -g)
expect_code() {  # expect_code <code> <program> [argument...]
  local want=$1 got=0
  shift
  "$@" > "$root/out" 2>&1 || got=$?
  [ "$got" = "$want" ] || { cat "$root/out" >&2; fail "$* ended with $got, not $want"; }
}
expect_code 99 "$bin/tblupgrade" -t
grep -q "^usage: tblupgrade" "$root/out" || fail "tblupgrade printed no usage"
expect_code 99 "$bin/tblupgrade" '*'
grep -q "open failed 10007" "$root/out" && grep -q "VORN_SOURCES" "$root/out" || fail "tblupgrade gave no hint"
expect_code 99 "$bin/dictdump" '-?'
expect_code 0 "$bin/connhost" /RegServer
expect_code 0 "$bin/hostconsole" /RegServer
hive=$root/var/lib/vorn/registry-admin/admin.hive
grep -q '^value "ServicePath" REG_SZ "/usr/local/bin/connhost%00"$' "$hive" || fail "connhost did not register"
grep -q '^value "Path" REG_SZ "/usr/local/bin/hostconsole%00"$' "$hive" || fail "hostconsole did not register"
expect_code 0 "$bin/hostconsole" -e

"$bin/shmwatch" &
shmwatch=$!
for _ in $(seq 500); do [ -e "$root/run/vorn/kobj/G.VORN_ODBC_SHMEM" ] && break; sleep 0.01; done
[ -e "$root/run/vorn/kobj/G.VORN_ODBC_SHMEM" ] || fail "shmwatch made no segment"
kill -TERM "$shmwatch"
wait "$shmwatch" || true

expect_code 127 "$bin/dataserve"
grep -q "libvcore.so" "$root/out" || fail "dataserve's loader did not name libvcore.so"
cp "$build/tools/dataserve/import/libvcore.so" "$bin/"
expect_code 127 "$bin/dataserve"
grep -q "link-time stand-in" "$root/out" || fail "dataserve did not call the library beside it"
echo "installed programs ran"

# --- platform roots other than "/" --------------------------------------------------
# folders_in <folder>: the platform's folders are there, and not repeated
# below it under the root's own path.
folders_in() {
  for folder in var/lib/vorn/registry-admin var/log/vorn run/vorn/services; do
    [ -d "$1/$folder" ] || fail "$folder is not made in $1"
  done
  [ ! -e "$1$1" ] || fail "the folders were made in $1$1"
}

# A prefix outside the root is refused before anything is installed, and the
# message gives the commands that install under the root.
got=0
VORN_PLATFORM_ROOT=$root2 "$cmake_cmd" --install "$build" --prefix "$outside/usr/local" > "$root/out" 2>&1 || got=$?
[ "$got" -ne 0 ] || fail "an installation outside the platform root was not refused"
tr -d '\n' < "$root/out" | tr -s ' ' |
  grep -qF "VORN_PLATFORM_ROOT=$root2 cmake --install $build --prefix $root2$outside/usr/local" ||
  { cat "$root/out" >&2; fail "the refusal did not give the command that works"; }
[ -z "$(ls -A "$outside")" ] || fail "the refused installation installed $(ls -A "$outside")"
[ ! -e "$root2/var" ] || fail "the refused installation made the platform's folders"

# DESTDIR naming the root: the programs under the prefix inside it, the folders
# at the root itself.
DESTDIR=$root3 VORN_PLATFORM_ROOT=$root3 "$cmake_cmd" --install "$build" --prefix /usr/local > "$root/out" 2>&1 ||
  { cat "$root/out" >&2; fail "cmake --install with DESTDIR the root"; }
[ -x "$root3/usr/local/bin/connhost" ] || fail "DESTDIR the root: connhost is not in $root3/usr/local/bin"
folders_in "$root3"

# A prefix under the root.
VORN_PLATFORM_ROOT=$root2 "$cmake_cmd" --install "$build" --prefix "$root2/opt/vorn" > "$root/out" 2>&1 ||
  { cat "$root/out" >&2; fail "cmake --install with the prefix under the root"; }
folders_in "$root2"
export VORN_PLATFORM_ROOT=$root2
bin=$root2/opt/vorn/bin
standin=$root2/opt/standin/vorn_standin
install -D -m 755 "$build/tools/common/vorn_standin" "$standin"
expect_code 0 "$bin/connhost" /RegServer
expect_code 0 "$bin/hostconsole" /RegServer
expect_code 0 "$standin" /RegServer
hive=$root2/var/lib/vorn/registry-admin/admin.hive
grep -q '^value "ServicePath" REG_SZ "/opt/vorn/bin/connhost%00"$' "$hive" || fail "connhost recorded no path in the root"
grep -q '^value "Path" REG_SZ "/opt/vorn/bin/hostconsole%00"$' "$hive" || fail "hostconsole recorded no path in the root"

# The connection service's road in that root, with a test account of its own.
. "$here/wrapped_login.sh"
wrapped_login_make "$root2/accounts" "$build"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
expect_code 0 "$bin/hostconsole" -a Road -p Standin -c "-n -r" -l "$port" -L
service_up=1
# shellcheck disable=SC2086
# (A build with the sanitizers: their runtime is not the first library loaded.)
expect_code 0 env $wrapped_env VORN_SERVICE_PASSENV="$wrapped_passenv ASAN_OPTIONS UBSAN_OPTIONS" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" LD_PRELOAD="$wrapped_preload" "$bin/hostconsole" -i Road
expect_code 0 "$bin/hostconsole" -e
tr -d '\r' < "$root/out" | grep -q "^Road  *Listening  *$port " ||
  { cat "$root/out" >&2; fail "the service installed in the root is not Listening"; }
python3 "$here/../connhost/tests/telnet_client.py" "$port" \
  "expect=Login:" "send=demo" "expect=Password:" "send=demo-password" \
  "expect=STANDIN pid=" "send=hello" "expect=hello" "send=.exit 0" "eof" > "$root/out" 2>&1 ||
  { cat "$root/out" >&2; fail "no login through the service installed in the root"; }
expect_code 0 "$bin/hostconsole" -u Road
service_up=""
expect_code 0 "$bin/hostconsole" -e
grep -q "^Road " "$root/out" && ! grep -q "Not Installed" "$root/out" && fail "-u left the service installed"
expect_code 0 "$bin/hostconsole" -r Road
expect_code 0 "$bin/hostconsole" -e
grep -q "Road" "$root/out" && fail "-r left the service configured"
echo "installed under platform roots other than /, and the service road ran there"
