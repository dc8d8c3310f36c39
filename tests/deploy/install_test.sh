#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD_DIR SOURCE_DIR
# The install rules, the manual pages and the systemd unit, each checked in
# a throwaway place; then docs/admin.md's steps for installing from source
# followed in a container booting this machine's systemd (see
# tests/support/container.sh): both users made, both services started on a
# card of a test-bed network namespace. (The Debian packages:
# package_test.sh.)
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
# In the build directory, which the container sees at the same path (its
# systemd may mount over /tmp).
work=$(mktemp -d "$build/install-test.XXXXXX")
name=""
cleanup() {
  if [ -n "$name" ]; then
    "$source/tests/support/container.sh" stop "$name" || true
    ip netns del "$name-h" 2>/dev/null || true
    ip netns del "$name-p" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$version" = "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)" ] ||
  fail "the build's version $version is not debian/changelog's"

echo "-- cmake --install lays out the files"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
expected="etc/beaconcast/TandixConfiguration.ini
etc/beaconwatch/beaconwatch.conf
etc/default/beaconcast
usr/bin/BeaconWatch
usr/include/boardctl/boardctl.h
usr/lib/libboardctl.so
usr/lib/libboardctl.so.1
usr/lib/libboardctl.so.$version
usr/lib/systemd/system/beaconcast.service
usr/lib/systemd/system/beaconwatch.service
usr/lib/sysusers.d/beaconcast.conf
usr/lib/sysusers.d/beaconwatch.conf
usr/lib/tmpfiles.d/beaconcast.conf
usr/libexec/beaconcast/card-count
usr/sbin/BeaconCast
usr/sbin/PinLamp
usr/sbin/PortLamp
usr/sbin/UseRingLan
usr/sbin/UseTwinLan
usr/share/beaconwatch/alertmanager/alertmanager.yml
usr/share/beaconwatch/beaconwatch-metrics.conf
usr/share/beaconwatch/prometheus/beaconwatch-rules.yml
usr/share/doc/beaconcast/README.md
usr/share/man/man1/BeaconWatch.1
usr/share/man/man5/beaconwatch.conf.5
usr/share/man/man8/BeaconCast.8
usr/share/man/man8/PinLamp.8
usr/share/man/man8/PortLamp.8
usr/share/man/man8/UseRingLan.8
usr/share/man/man8/UseTwinLan.8"
actual=$(cd "$work/stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
[ "$(readlink "$work/stage/usr/lib/libboardctl.so.1")" = "libboardctl.so.$version" ] || fail "soname link"
for tool in UseTwinLan UseRingLan PortLamp PinLamp; do
  readelf -d "$work/stage/usr/sbin/$tool" | grep -q 'NEEDED.*libboardctl.so.1' || fail "$tool does not need libboardctl.so.1"
  if readelf -d "$work/stage/usr/sbin/$tool" | grep -qE 'RPATH|RUNPATH'; then fail "$tool keeps a build path"; fi
done

echo "-- ucf knows every text of the sender's configuration files that a version shipped"
# An upgrade replaces a file still as a version shipped it; a text missing
# from its md5sums would be taken for the administrator's and kept.
for f in beaconcast.default TandixConfiguration.ini; do
  grep -q "^$(md5sum <"$source/deploy/$f" | cut -d ' ' -f 1) " "$source/debian/ucf/$f.md5sum" ||
    fail "deploy/$f as it is now is not in debian/ucf/$f.md5sum (add a line for version $version)"
done

echo "-- every manual page renders without warnings, and says version $version"
for page in "$work"/stage/usr/share/man/man[1-8]/*.[1-8]; do
  head -n 1 "$page" | grep -q "\"BeaconCast $version\"" || fail "$(basename "$page"): $(head -n 1 "$page")"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  case $page in *.[18]) MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "EXIT STATUS" || fail "$(basename "$page") has no EXIT STATUS";; esac
done

echo "-- the shipped configuration watches nothing, and the example rules are sound"
"$build/bin/BeaconWatch" --config "$work/stage/etc/beaconwatch/beaconwatch.conf" --check >/dev/null && status=0 || status=$?
[ "$status" -eq 1 ] || fail "beaconwatch.conf as shipped: --check gave $status, not 1 (sound, no pair)"
if command -v promtool >/dev/null; then
  promtool check rules "$source/deploy/prometheus/beaconwatch-rules.yml" >/dev/null || fail "promtool check rules"
  # and they fire when they should, on made-up series
  promtool test rules "$source/tests/deploy/beaconwatch_rules_test.yml" \
    "$source/tests/deploy/beaconwatch_incident_rules_test.yml" || fail "promtool test rules"
else
  echo "   promtool check rules skipped: promtool is not installed (Debian package prometheus)"
fi

echo "-- systemd-analyze verify passes on the units"
if command -v systemd-analyze >/dev/null && [ "$(id -u)" -eq 0 ]; then
  # The unit names /usr/sbin/BeaconCast, its condition in /usr/libexec and
  # its manual page: show it the staged ones, in a mount namespace of its own.
  unshare -m sh -c "mount --make-rprivate / && mount -t tmpfs none /usr/sbin &&
    cp '$work/stage/usr/sbin/BeaconCast' /usr/sbin/ &&
    mount -t tmpfs none /usr/libexec &&
    cp -r '$work/stage/usr/libexec/beaconcast' /usr/libexec/ &&
    MANPATH='$work/stage/usr/share/man' systemd-analyze verify '$source/deploy/beaconcast.service'" ||
    fail "systemd-analyze verify"
  # BeaconWatch's unit, with the staged program in place of /usr/bin's.
  sed "s|/usr/bin/BeaconWatch|$work/stage/usr/bin/BeaconWatch|g" "$source/deploy/beaconwatch.service" >"$work/beaconwatch.service"
  MANPATH="$work/stage/usr/share/man" systemd-analyze verify "$work/beaconwatch.service" ||
    fail "systemd-analyze verify beaconwatch.service"
else
  echo "   skipped: needs root and systemd-analyze"
fi

echo "-- docs/admin.md's steps from source in a booted container: both users, both services"
why=""
[ "$(id -u)" -eq 0 ] || why="a container and network namespaces need root"
[ -n "$why" ] || why=$("$source/tests/support/container.sh" check) || true
if [ -n "$why" ]; then
  echo "   skipped: $why"
else
  . "$source/tests/support/docs_block.sh"
  # The build is there already (this one): the first step's build goes.
  docs_block "$source" "## Installing from source and running the service" 1 |
    sed -e 's|^\./scripts/build\.sh && ||' -e "s|cmake --install build |cmake --install '$build' |" >"$work/install.sh"
  docs_block "$source" "## Installing from source and running the service" 2 | head -n 1 >"$work/start.sh"
  grep -q "cmake --install '$build'" "$work/install.sh" && grep -q "systemctl .*beaconcast" "$work/start.sh" ||
    fail "docs/admin.md's steps are not as this test reads them: $(cat "$work/install.sh" "$work/start.sh")"
  name=bcinst-$$
  ip netns add "$name-h"
  ip netns add "$name-p"
  ip -n "$name-h" link add c0 type veth peer name pc0 netns "$name-p"
  ip -n "$name-h" link set c0 up
  ip -n "$name-p" link set pc0 up
  BEACONCAST_CONTAINER_OWNER=$$ "$source/tests/support/container.sh" start "$name" "$name-h" \
    --bind-ro="$source" --bind="$build" || fail "the container did not boot"
  inside() { "$source/tests/support/container.sh" exec "$name" "$@"; }
  sed 's/^/   | /' "$work/install.sh"
  inside sh -e "$work/install.sh" </dev/null >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log"; fail "the install steps"; }
  for user in beaconcast beaconwatch; do
    inside getent passwd "$user" >/dev/null || fail "no user $user after the install steps"
  done
  # The cards and their number as the steps after it say, a pair for BeaconWatch.
  inside sh -c 'printf "[GUID]\nPrpCard0=c0\n[Mode]\nPrpCard0=prp\n" >/etc/beaconcast/TandixConfiguration.ini &&
    mkdir -p /etc/systemd/system/beaconcast.service.d &&
    printf "[Service]\nEnvironment=BEACONCAST_CARDS=1\n" >/etc/systemd/system/beaconcast.service.d/override.conf &&
    printf "[pair plant]\ninterfaces = c0\n" >/etc/beaconwatch/beaconwatch.conf && systemctl daemon-reload'
  sed 's/^/   | /' "$work/start.sh"
  inside sh -e "$work/start.sh" </dev/null || fail "starting the sender: $(inside systemctl status beaconcast 2>&1 | tail -n 8)"
  inside systemctl enable --now beaconwatch </dev/null ||
    fail "starting BeaconWatch: $(inside systemctl status beaconwatch 2>&1 | tail -n 8)"
  for unit in beaconcast beaconwatch; do
    [ "$(inside systemctl is-active "$unit")" = active ] || fail "$unit: $(inside systemctl status "$unit" 2>&1 | tail -n 8)"
    [ "$(inside systemctl show -P User "$unit")" = "$unit" ] || fail "$unit does not run as $unit"
    pid=$(inside systemctl show -P MainPID "$unit")
    [ "$(inside stat -c %U "/proc/$pid")" = "$unit" ] || fail "$unit runs as $(inside stat -c %U "/proc/$pid")"
  done
fi

echo "ok"
