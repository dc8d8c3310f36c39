#!/usr/bin/env bash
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
etc/default/beaconcast
usr/bin/BeaconWatch
usr/include/boardctl/boardctl.h
usr/lib/libboardctl.so
usr/lib/libboardctl.so.1
usr/lib/libboardctl.so.1.0.0
usr/lib/systemd/system/beaconcast.service
usr/lib/sysusers.d/beaconcast.conf
usr/lib/tmpfiles.d/beaconcast.conf
usr/sbin/BeaconCast
usr/sbin/PinLamp
usr/sbin/PortLamp
usr/sbin/UseRingLan
usr/sbin/UseTwinLan
usr/share/doc/beaconcast/README.md
usr/share/man/man1/BeaconWatch.1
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
for page in "$work"/stage/usr/share/man/man1/*.1 "$work"/stage/usr/share/man/man8/*.8; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "EXIT STATUS" || fail "$(basename "$page") has no EXIT STATUS"
done

echo "-- systemd-analyze verify passes on the unit"
if command -v systemd-analyze >/dev/null && [ "$(id -u)" -eq 0 ]; then
  # The unit names /usr/sbin/BeaconCast and its manual page: show it the
  # staged ones, in a mount namespace of its own.
  unshare -m sh -c "mount --make-rprivate / && mount -t tmpfs none /usr/sbin &&
    cp '$work/stage/usr/sbin/BeaconCast' /usr/sbin/ &&
    MANPATH='$work/stage/usr/share/man' systemd-analyze verify '$source/deploy/beaconcast.service'" ||
    fail "systemd-analyze verify"
else
  echo "   skipped: needs root and systemd-analyze"
fi

echo "ok"
