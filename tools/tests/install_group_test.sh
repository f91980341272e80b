#!/usr/bin/env bash
# Installs a build tree with `cmake --install` into a temporary folder
# (DESTDIR) with group settings that name groups the system does not know, a
# known one and a number, as root: the install makes the unknown named
# groups (through VORN_GROUPADD, here a recorder that makes nothing, so the
# machine's group database is left alone) and no other.
#   install_group_test.sh <cmake> <build tree>
set -euo pipefail
cmake_cmd=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root (the install makes groups only as root)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat > "$work/groupadd" <<'SCRIPT'
#!/bin/sh
echo "$*" >> "$(dirname "$0")/made"
SCRIPT
chmod 0755 "$work/groupadd"

missing=vorn-no-such-group-$$
known=$(getent group 0 | cut -d: -f1)
install() {  # install <object group> <administration group>
  mkdir -p "$work/root"
  env -u VORN_OBJECT_GROUP -u VORN_ADMIN_GROUP DESTDIR="$work/root" VORN_PLATFORM_ROOT=/ \
    VORN_GROUPADD="$work/groupadd" ${1:+VORN_OBJECT_GROUP=$1} ${2:+VORN_ADMIN_GROUP=$2} \
    "$cmake_cmd" --install "$build" --prefix /usr/local > "$work/log" 2>&1 || { cat "$work/log"; fail "cmake --install"; }
}

install "$missing" "$missing-admin"
[ "$(cat "$work/made")" = "--system $missing
--system $missing-admin" ] || fail "made: $(cat "$work/made" 2>/dev/null)"

rm -f "$work/made"
install "$known" 4242
install "" ""
[ ! -e "$work/made" ] || fail "a known group, a number or no setting made: $(cat "$work/made")"
echo "the install made the groups it was named and no other"
