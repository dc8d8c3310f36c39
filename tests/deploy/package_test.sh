#!/usr/bin/env bash
# package_test.sh build|lintian|lifecycle BUILD_DIR SOURCE_DIR
# The Debian packages, built once per run into BUILD_DIR/deb:
#   build      builds them with scripts/package.sh (version 1.0.0 as in
#              debian/changelog), then the same tree again as a higher
#              version (1.0.0+1) for the upgrade.
#   lintian    lintian on every package built: no error, no warning.
#   lifecycle  in a container booting this machine's systemd (see
#              tests/support/container.sh), on a card of a test-bed network
#              namespace: install with apt-get, the files, the manual page,
#              nothing sent as shipped, a configured card sending, the
#              upgrade, remove, purge, and the maker's library in place of
#              the stand-in.
# Exits 77 (skipped) with the reason when a tool or root is missing.
set -euo pipefail
mode=$1
build=$(realpath "$2")
source=$(realpath "$3")
debs=$build/deb
version=1.0.0
upgrade=1.0.0+1
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*  ($(date +%T))"; }

packages_of() { ls "$debs"/{libboardctl1,beaconcast,libboardctl-dev}_"$1"_*.deb 2>/dev/null; }
need_packages() {
  [ "$(packages_of $version | wc -l)" -eq 3 ] && [ "$(packages_of $upgrade | wc -l)" -eq 3 ] ||
    skip "the packages were not built (see the test deb.build)"
}

build_packages() {
  command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed (package dpkg-dev)"
  (cd "$source" && dpkg-checkbuilddeps) >/dev/null 2>&1 ||
    skip "build dependencies are missing: $(cd "$source" && dpkg-checkbuilddeps 2>&1 | sed 's/.*Unmet build dependencies: //')"
  step "scripts/package.sh"
  "$source/scripts/package.sh" "$debs" || fail "package build"
  step "the same tree as version $upgrade"
  local tree=$debs/source changelog
  changelog=$(cat "$tree/debian/changelog")
  {
    printf 'beaconcast (%s) bookworm; urgency=medium\n\n  * A higher version for the upgrade test.\n\n' "$upgrade"
    printf ' -- BeaconCast developers <beaconcast@example.org>  %s\n\n%s\n' "$(date -R)" "$changelog"
  } >"$tree/debian/changelog"
  (cd "$tree" && dpkg-buildpackage -b -us -uc -nc >"$debs/upgrade.log" 2>&1) ||
    { tail -n 30 "$debs/upgrade.log"; fail "package build of $upgrade"; }
  packages_of $version
  packages_of $upgrade
}

run_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  need_packages
  local all
  all=$(ls "$debs"/*_"$version"_*.deb)
  # Every tag down to "pedantic" is shown; errors and warnings fail.
  lintian --fail-on error,warning --display-info --pedantic $all 2>&1 | grep -v '^running with root privileges' || true
  lintian --fail-on error,warning $all >/dev/null 2>&1 || fail "lintian reports errors or warnings"
  echo "lintian: no error, no warning on $(echo $all | wc -w) packages"
}

lifecycle() {
  [ "$(id -u)" -eq 0 ] || skip "a container and network namespaces need root"
  local why
  why=$("$source/tests/support/container.sh" check) || skip "$why"
  need_packages
  local capture_bin=$build/bin/beacon_capture probe=$build/probe-lib/libboardctl.so.1
  [ -x "$capture_bin" ] && [ -f "$probe" ] || fail "beacon_capture and the probe library are not built in $build"

  # Namespaces of earlier runs killed halfway (their process is gone).
  ip netns list | sed -n 's/^\(bcpkg-\([0-9]*\)-[hp]\)\b.*/\2 \1/p' | while read -r pid netns; do
    kill -0 "$pid" 2>/dev/null || ip netns del "$netns" 2>/dev/null || true
  done
  local id=bcpkg-$$ multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  host=$id-h
  peer=$id-p
  name=$id
  # Shown to the container at the same path; kept out of /tmp, which the
  # container's systemd may mount over.
  work=$(mktemp -d "$build/package-test.XXXXXX")
  capture_pid=""
  trap cleanup EXIT
  ip netns add "$host"
  ip netns add "$peer"
  ip -n "$host" link add c0 type veth peer name pc0 netns "$peer"
  ip -n "$host" link set c0 up
  ip -n "$peer" link set pc0 up

  step "boot the container"
  cp "$probe" "$work/"
  cp "$source/deploy/maker-boardctl.equivs" "$work/"
  BEACONCAST_CONTAINER_OWNER=$$ "$source/tests/support/container.sh" start "$name" "$host" --bind-ro="$debs" --bind-ro="$work" ||
    fail "the container did not boot"
  # A container image's policy-rc.d forbids starting services; this
  # container's copy goes (its /usr is an overlay), so the maintainer scripts
  # start and restart the service as on any Debian machine.
  inside rm -f /usr/sbin/policy-rc.d

  step "install"
  # Watched from before the install on: nothing may be sent until the
  # operator has configured the cards.
  start_capture
  apt_get install $(packages_of $version) || fail "apt-get install"
  for f in /usr/sbin/BeaconCast /usr/sbin/UseTwinLan /usr/sbin/UseRingLan /usr/sbin/PortLamp /usr/sbin/PinLamp \
           /lib/systemd/system/beaconcast.service /usr/lib/sysusers.d/beaconcast.conf \
           /usr/lib/tmpfiles.d/beaconcast.conf /etc/default/beaconcast /etc/beaconcast/TandixConfiguration.ini \
           /usr/share/man/man8/BeaconCast.8.gz "/usr/lib/$multiarch/libboardctl.so.1" \
           /usr/include/boardctl/boardctl.h "/usr/lib/$multiarch/libboardctl.so"; do
    inside test -e "$f" || fail "$f is not installed"
  done
  inside ldconfig -p | grep "libboardctl.so.1 .*=> .*/$multiarch/libboardctl.so.1\$" >/dev/null ||
    fail "libboardctl.so.1 is not in the loader's cache"
  [ "$(inside stat -c '%U:%G %a' /var/lib/beaconcast)" = "beaconcast:beaconcast 750" ] ||
    fail "state directory: $(inside stat -c '%U:%G %a' /var/lib/beaconcast)"
  [ "$(inside readlink /var/lib/beaconcast/TandixConfiguration.ini)" = /etc/beaconcast/TandixConfiguration.ini ] ||
    fail "the working directory's configuration is no link to /etc/beaconcast"
  local conffiles
  conffiles=$(inside dpkg-query -W -f='${Conffiles}' beaconcast)
  [[ $conffiles == *"/etc/default/beaconcast "* && $conffiles == *"/etc/beaconcast/TandixConfiguration.ini "* ]] ||
    fail "conffiles: $conffiles"
  [ "$(inside systemctl is-enabled beaconcast)" = enabled ] || fail "the service is not enabled"
  inside sh -c 'MANWIDTH=80 man 8 BeaconCast 2>&1' | grep "^EXIT STATUS" >/dev/null || fail "man 8 BeaconCast"
  inside UseTwinLan 0 | grep "superIsolateValue" >/dev/null || fail "UseTwinLan with the stand-in"
  inside test -f /var/lib/boardctl/board-58.ini || fail "the stand-in keeps no board state"

  step "nothing is sent with the shipped configuration"
  inside systemctl start beaconcast || fail "systemctl start"
  sleep 5
  stop_capture
  [ ! -s "$work/frames" ] || fail "frames sent with the shipped configuration:"$'\n'"$(cat "$work/frames")"
  [ "$(inside systemctl show -P Result beaconcast)" = exec-condition ] ||
    fail "the unconfigured service was not skipped: $(inside systemctl status beaconcast 2>&1)"
  [ "$(inside systemctl is-active beaconcast)" = inactive ] || fail "the unconfigured service is running"

  step "configure card 0 and start the service"
  printf '[GUID]\nPrpCard0=c0\n[Mode]\nPrpCard0=prp\n' >"$work/configuration"
  inside cp "$work/configuration" /etc/beaconcast/TandixConfiguration.ini
  inside sed -i 's/^BEACONCAST_CARDS=.*/BEACONCAST_CARDS=1/' /etc/default/beaconcast
  inside sh -c 'f=/var/lib/beaconcast/TandixSequenceNr0.ini && printf "[SequenceNr]\nSeqNr=41\n" >$f &&
    chown beaconcast:beaconcast $f'
  start_capture
  inside systemctl restart beaconcast || fail "systemctl restart"
  wait_for_number 43
  local before
  before=$(inside systemctl show -P MainPID beaconcast)

  step "upgrade to $upgrade"
  apt_get install $(packages_of $upgrade) || fail "apt-get install of $upgrade"
  [ "$(inside dpkg-query -W -f='${Version}' beaconcast)" = $upgrade ] || fail "not upgraded"
  [ "$(inside systemctl is-active beaconcast)" = active ] || fail "not running after the upgrade"
  local after
  after=$(inside systemctl show -P MainPID beaconcast)
  [ "$after" != "$before" ] && [ "$after" != 0 ] || fail "not restarted by the upgrade (MainPID $before, $after)"
  inside cat /etc/beaconcast/TandixConfiguration.ini | cmp -s - "$work/configuration" || fail "configuration changed"
  inside grep -qx BEACONCAST_CARDS=1 /etc/default/beaconcast || fail "card count changed"
  local stored
  stored=$(sequence_number)
  wait_for_number $((stored + 2))
  stop_capture
  # One run of numbers from 42 on, through the restart: each frame carries
  # the number after the last one's (or the same again, when the stop fell
  # between a frame and its store).
  local numbers
  numbers=$(sed -n 's/.* seq=\([0-9]*\) .*/\1/p' "$work/frames" | tr '\n' ' ')
  echo "   frames: $numbers"
  awk -v stored="$stored" '{
      if ($1 != 42) exit 1
      for (i = 2; i <= NF; ++i) if ($i != $(i-1) && $i != $(i-1) + 1) exit 1
      if ($NF < stored + 2) exit 1
    }' <<<"$numbers" || fail "the numbering did not go on across the upgrade"

  step "remove"
  apt_get remove beaconcast || fail "apt-get remove"
  inside sh -c '! grep -qx BeaconCast /proc/[0-9]*/comm 2>/dev/null' || fail "BeaconCast runs after the remove"
  inside test ! -e /usr/sbin/BeaconCast || fail "BeaconCast left after the remove"
  inside grep -qx BEACONCAST_CARDS=1 /etc/default/beaconcast || fail "configuration gone with the remove"
  inside test -f /var/lib/beaconcast/TandixSequenceNr0.ini || fail "sequence file gone with the remove"
  start_capture
  sleep 3
  stop_capture
  [ ! -s "$work/frames" ] || fail "frames sent after the remove"

  step "purge"
  apt_get purge beaconcast libboardctl1 libboardctl-dev || fail "apt-get purge"
  for f in /etc/beaconcast /etc/default/beaconcast /var/lib/beaconcast /var/lib/boardctl \
           /etc/systemd/system/multi-user.target.wants/beaconcast.service; do
    inside test ! -e "$f" || fail "$f left after the purge"
  done
  inside getent passwd beaconcast >/dev/null || fail "the purge removed the user"
  ! inside ldconfig -p | grep libboardctl >/dev/null || fail "libboardctl.so.1 still in the loader's cache"

  step "the maker's library in place of the stand-in"
  if ! command -v equivs-build >/dev/null; then
    echo "   skipped: equivs is not installed"
  else
    # As the README tells a site: the library where the loader finds it, then
    # a package that says so. The probe library answers 1004 for port 4.
    inside install -m 644 "$work/libboardctl.so.1" /usr/local/lib/
    inside ldconfig
    inside sh -c "cd /tmp && equivs-build '$work/maker-boardctl.equivs' >/dev/null 2>&1" || fail "equivs-build"
    apt_get install /tmp/maker-boardctl_1.0_all.deb "$(ls "$debs"/beaconcast_"$upgrade"_*.deb)" || fail "install with the maker's library"
    [ "$(inside dpkg-query -W -f='${Status}' libboardctl1 2>/dev/null || true)" != "install ok installed" ] ||
      fail "the stand-in was installed all the same"
    inside UseTwinLan 0 | grep "1004" >/dev/null || fail "UseTwinLan does not use the maker's library: $(inside UseTwinLan 0)"
  fi
  echo "ok"
}

inside() { "$source/tests/support/container.sh" exec "$name" "$@"; }

apt_get() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; return 1; }
}

start_capture() {
  : >"$work/frames"
  ip netns exec "$peer" "$capture_bin" --seconds 300 card0=pc0 >"$work/frames" 2>"$work/capture.err" &
  capture_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/capture.err" && return 0; sleep 0.1; done
  fail "the capture did not start: $(cat "$work/capture.err")"
}

stop_capture() {
  [ -n "$capture_pid" ] || return 0
  kill "$capture_pid" 2>/dev/null || true
  wait "$capture_pid" 2>/dev/null || true
  capture_pid=""
}

sequence_number() {
  inside sed -n 's/^SeqNr=//p' /var/lib/beaconcast/TandixSequenceNr0.ini 2>/dev/null || true
}

# Waits until the service has stored at least number $1 (a generous
# deadline: a frame goes every 2 s).
wait_for_number() {
  local n
  for _ in $(seq 300); do
    n=$(sequence_number)
    [ -n "$n" ] && [ "$n" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "no sequence number $1 within 30 s (stored: ${n:-none}); $(inside systemctl status beaconcast 2>&1 | tail -n 15)"
}

cleanup() {
  stop_capture
  "$source/tests/support/container.sh" stop "$name" || true
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}

case $mode in
  build) build_packages ;;
  lintian) run_lintian ;;
  lifecycle) lifecycle ;;
  *) fail "unknown mode $mode" ;;
esac
