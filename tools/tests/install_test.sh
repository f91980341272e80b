#!/usr/bin/env bash
# Installs a build tree with `cmake --install` into a temporary platform root
# (DESTDIR, prefix /usr/local), under a umask that would leave folders group
# writable, checks what was installed and the modes of the platform's folders,
# then runs the installed programs there: each answers, connhost and
# hostconsole register themselves (which needs the administrators' hive, read
# only from folders no one else may change), and dataserve finds its core
# library only beside itself.
#   install_test.sh <cmake> <build tree>
set -euo pipefail
cmake_cmd=$1
build=$2
root=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$root"' EXIT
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
