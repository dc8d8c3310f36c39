#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD_DIR SOURCE_DIR
# The install rules, the manual pages and the systemd unit, each checked in
# a throwaway place (the Debian packages: package_test.sh).
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/beaconcast-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "-- cmake --install lays out the files"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
expected="etc/beaconcast/TandixConfiguration.ini
etc/beaconwatch/beaconwatch.conf
etc/default/beaconcast
usr/bin/BeaconWatch
usr/include/boardctl/boardctl.h
usr/lib/libboardctl.so
usr/lib/libboardctl.so.1
usr/lib/libboardctl.so.1.0.0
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
usr/share/beaconwatch/beaconwatch-metrics.conf
usr/share/doc/beaconcast/README.md
usr/share/doc/beaconwatch/examples/beaconwatch-rules.yml
usr/share/man/man1/BeaconWatch.1
usr/share/man/man5/beaconwatch.conf.5
usr/share/man/man8/BeaconCast.8
usr/share/man/man8/PinLamp.8
usr/share/man/man8/PortLamp.8
usr/share/man/man8/UseRingLan.8
usr/share/man/man8/UseTwinLan.8"
actual=$(cd "$work/stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
[ "$(readlink "$work/stage/usr/lib/libboardctl.so.1")" = libboardctl.so.1.0.0 ] || fail "soname link"
for tool in UseTwinLan UseRingLan PortLamp PinLamp; do
  readelf -d "$work/stage/usr/sbin/$tool" | grep -q 'NEEDED.*libboardctl.so.1' || fail "$tool does not need libboardctl.so.1"
  if readelf -d "$work/stage/usr/sbin/$tool" | grep -qE 'RPATH|RUNPATH'; then fail "$tool keeps a build path"; fi
done

echo "-- every manual page renders without warnings"
for page in "$work"/stage/usr/share/man/man[1-8]/*.[1-8]; do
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

echo "ok"
