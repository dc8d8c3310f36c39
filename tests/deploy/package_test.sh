#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# package_test.sh build|lintian|reproducible|lifecycle|autopkgtest|piuparts BUILD_DIR SOURCE_DIR
# The Debian packages, built once per run into BUILD_DIR/deb:
#   build         builds them with scripts/package.sh (the version of
#                 debian/changelog's first entry, without the unit tests:
#                 nocheck), and the packages as they were in 1.0.0 and in
#                 1.1.0 (from git: the tree before debian/changelog said
#                 the next version), for the upgrades.
#   lintian       lintian -EvIL +pedantic on every package built: no error,
#                 warning or pedantic tag.
#   reproducible  the same tree built again in another directory, with a
#                 path of another length, as dpkg-buildpackage builds it by
#                 default: with the unit tests, run by dh_auto_test, which
#                 must pass. The packages are identical to the first ones.
#   lifecycle     in a container booting this machine's systemd (see
#                 tests/support/container.sh), on a card of a test-bed network
#                 namespace, from a local apt repository of the packages:
#                 1.0.0 installed and configured as its README said, then
#                 the upgrade and the clean-up exactly as docs/admin.md shows
#                 them, with no terminal and no --force-conf* option (no
#                 prompt; every program and configuration kept; the sender
#                 restarted into the new unit's sandbox, its numbering
#                 continuous; nothing the site uses removed), the packages
#                 by role, remove, purge (nothing of ours left), 1.0.0's
#                 files as shipped replaced silently, a 1.1.0 site
#                 (card count in a drop-in and in the default file, both
#                 files edited) upgraded the same way without a prompt, and
#                 the maker's library in place of the simulation.
#   autopkgtest   debian/tests run by autopkgtest on the built packages,
#                 inside such a container (runner "null": the container is
#                 the machine that isolation-machine asks for).
#   piuparts      piuparts on the packages in a Debian chroot of this
#                 machine's release and mirror: install and purge (nothing
#                 left), and the upgrade from the $previous packages,
#                 installed by apt from a local repository. Its base chroot
#                 is made once by debootstrap and kept in BUILD_DIR/deb.
# Exits 77 (skipped) with the reason when a tool or root is missing.
#
# A package build is judged on its progress, not on the time it takes, which
# a busy machine stretches: it is stopped only once its log has not grown for
# BEACONCAST_STALL_LIMIT seconds (900). apt and dpkg wait for their locks.
set -euo pipefail
mode=$1
build=$(realpath "$2")
source=$(realpath "$3")
debs=$build/deb
old=$debs/old
site=$debs/1.1.0
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
previous=1.0.0
# The first version after $previous: the tree before its changelog entry is
# $previous's. The tree of 1.1.0 is the one before 1.2.0's entry.
after_previous=1.1.0
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*  ($(date +%T))"; }

stall_limit=${BEACONCAST_STALL_LIMIT:-900}
# progressing LOG COMMAND...: runs COMMAND, which writes its output into
# LOG, in a process group of its own (job control, so in this session still);
# stops that group once LOG has not grown for $stall_limit seconds (exit
# status 124), else gives COMMAND's status.
progressing() {
  local log=$1 pid size=-1 now since=$SECONDS
  shift
  set -m
  "$@" &
  pid=$!
  set +m
  while kill -0 "$pid" 2>/dev/null; do
    now=$(stat -c %s "$log" 2>/dev/null || echo 0)
    [ "$now" = "$size" ] || { size=$now; since=$SECONDS; }
    if [ $((SECONDS - since)) -ge "$stall_limit" ]; then
      echo "   no progress: $log has not grown for $stall_limit s; stopped"
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
      sleep 5
      kill -KILL -- "-$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    sleep 1
  done
  wait "$pid"
}

new_packages="beaconcast beaconcast-sender beaconwatch beaconcast-tools libboardctl-sim1 libboardctl1 libboardctl-dev"
old_packages="beaconcast libboardctl1 libboardctl-dev"
deb_of() { ls "$2"/"$1"_*_*.deb 2>/dev/null | grep -v -- -dbgsym_ | head -n 1; }
need_packages() {
  local p
  for p in $new_packages; do [ -n "$(deb_of "$p" "$debs")" ] || skip "the packages were not built (see the test deb.build)"; done
}
need_old_packages() {
  local p
  for p in $old_packages; do [ -n "$(deb_of "$p" "$old")" ] || skip "the $previous packages were not built (see deb.build)"; done
  for p in $new_packages; do [ -n "$(deb_of "$p" "$site")" ] || skip "the 1.1.0 packages were not built (see deb.build)"; done
}

# tree_before VERSION: the commit before debian/changelog first said
# VERSION, whose tree is the version before it.
tree_before() {
  local commit
  git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || return 1
  commit=$(git -C "$source" log --format=%H --reverse -G"^beaconcast \\($1\\)" -- debian/changelog | head -n 1)
  [ -n "$commit" ] || return 1
  echo "$commit^"
}

# build_tree_before VERSION DIR: the packages of the version before VERSION,
# built from git into DIR.
build_tree_before() {
  local tree dir=$2
  rm -rf "$dir"
  mkdir -p "$dir/source"
  if tree=$(tree_before "$1"); then
    git -C "$source" archive "$tree" | tar -x -C "$dir/source"
    (cd "$dir/source" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
      progressing "$dir/build.log" sh -c 'exec dpkg-buildpackage -b -us -uc >"$1" 2>&1' sh "$dir/build.log") ||
      { tail -n 30 "$dir/build.log"; fail "package build of the version before $1"; }
  else
    echo "   not built: $source is no git clone holding the tree before $1"
  fi
}

build_packages() {
  command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed (package dpkg-dev)"
  (cd "$source" && dpkg-checkbuilddeps) >/dev/null 2>&1 ||
    skip "build dependencies are missing: $(cd "$source" && dpkg-checkbuilddeps 2>&1 | sed 's/.*Unmet build dependencies: //')"
  # Without the unit tests: the suite has just run them, and the build of
  # deb.reproducible runs them once more in the package's own build.
  step "scripts/package.sh (nocheck)"
  DEB_BUILD_OPTIONS=nocheck progressing "$debs/build.log" "$source/scripts/package.sh" "$debs" || fail "package build"
  step "the $previous packages"
  build_tree_before "$after_previous" "$old"
  step "the 1.1.0 packages"
  build_tree_before 1.2.0 "$site"
  ls "$debs"/*.deb "$old"/*.deb "$site"/*.deb 2>/dev/null
}

run_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  need_packages
  local all tags
  all=$(ls "$debs"/*_"$version"_*.deb)
  # Every tag down to "pedantic", experimental ones included; none may show.
  tags=$(lintian -EvIL +pedantic $all 2>&1 | grep -v -e '^running with root privileges' -e '^N: ' || true)
  echo "$tags"
  [ -z "$(grep -E '^[EWIPX]: ' <<<"$tags")" ] || fail "lintian reports tags"
  echo "lintian -EvIL +pedantic: no tag on $(echo $all | wc -w) files"
}

reproducible() {
  command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is not installed (package dpkg-dev)"
  need_packages
  # The same source, at a path of another length and name.
  local again=$debs/elsewhere/a-longer-directory-name-for-the-second-build
  rm -rf "$debs/elsewhere"
  mkdir -p "$again"
  cp -a "$debs/source" "$again/src"
  # With the unit tests this time, as dpkg-buildpackage builds by default
  # (the first build had nocheck): the packages depend on that no more than
  # on the directory.
  step "the same tree built in $again/src (with the unit tests)"
  (cd "$again/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" \
    progressing "$again/build.log" sh -c 'exec dpkg-buildpackage -b -us -uc >"$1" 2>&1' sh "$again/build.log") ||
    { tail -n 30 "$again/build.log"; fail "second package build"; }
  grep -E "tests passed|Test +#" "$again/build.log" | tail -n 3
  grep -q "100% tests passed" "$again/build.log" || fail "dh_auto_test ran no unit test"
  local deb differ=0
  for deb in "$debs"/*_"$version"_*.deb; do
    if cmp -s "$deb" "$again/$(basename "$deb")"; then
      echo "   identical: $(basename "$deb")"
    else
      echo "   DIFFERENT: $(basename "$deb")"
      differ=1
    fi
  done
  rm -rf "$debs/elsewhere"
  [ $differ -eq 0 ] || fail "the packages depend on the build directory"
}

# The container of lifecycle and autopkgtest, in a test-bed namespace with
# one card, c0, whose peer pc0 is in a namespace of its own.
boot() {
  [ "$(id -u)" -eq 0 ] || skip "a container and network namespaces need root"
  local why
  why=$("$source/tests/support/container.sh" check) || skip "$why"
  # Namespaces of earlier runs killed halfway (their process is gone).
  ip netns list | sed -n 's/^\(bcpkg-\([0-9]*\)-[hp]\)\b.*/\2 \1/p' | while read -r pid netns; do
    kill -0 "$pid" 2>/dev/null || ip netns del "$netns" 2>/dev/null || true
  done
  local id=bcpkg-$$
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
  BEACONCAST_CONTAINER_OWNER=$$ "$source/tests/support/container.sh" start "$name" "$host" --bind-ro="$debs" --bind="$work" ||
    fail "the container did not boot"
  # A container image's policy-rc.d forbids starting services; this
  # container's copy goes (its /usr is an overlay), so the maintainer scripts
  # start and restart the service as on any Debian machine.
  inside rm -f /usr/sbin/policy-rc.d
  # The container's own apt runs no daily jobs meanwhile, and every apt in
  # it (autopkgtest's too) waits for dpkg's lock rather than failing.
  inside systemctl stop apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service \
    >/dev/null 2>&1 || true
  inside sh -c 'echo "DPkg::Lock::Timeout \"600\";" >/etc/apt/apt.conf.d/90beaconcast-test-lock'
}

# A local apt repository of the $version packages, the container's only
# source from now on (everything else they need is installed already).
local_repository() {
  command -v apt-ftparchive >/dev/null || skip "apt-ftparchive is not installed (package apt-utils)"
  mkdir -p "$work/repo"
  local p
  for p in $new_packages; do cp "$(deb_of "$p" "$debs")" "$work/repo/"; done
  (cd "$work/repo" && apt-ftparchive packages . >Packages)
  # apt reads and unpacks the lists as its own user, _apt.
  chmod 755 "$work" "$work/repo"
  chmod 644 "$work/repo"/*
  mkdir -p "$work/sources.list.d"
  echo "deb [trusted=yes] file:$work/repo ./" >"$work/sources.list"
  apt_get update || fail "apt-get update of the local repository"
}

lifecycle() {
  need_packages
  need_old_packages
  local capture_bin=$build/bin/beacon_capture probe=$build/probe-lib/libboardctl.so.1 multiarch
  [ -x "$capture_bin" ] && [ -f "$probe" ] || fail "beacon_capture and the probe library are not built in $build"
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  boot
  cp "$probe" "$work/"
  cp "$source/deploy/maker-boardctl.equivs" "$work/"
  docs_block "$source" "### Upgrading from 1.0.0 or 1.1.0" 1 >"$work/upgrade.sh"
  docs_block "$source" "### Upgrading from 1.0.0 or 1.1.0" 2 >"$work/clean-up.sh"
  grep -q "full-upgrade" "$work/upgrade.sh" && grep -q "remove" "$work/clean-up.sh" ||
    fail "docs/admin.md shows no upgrade and clean-up: $(cat "$work/upgrade.sh" "$work/clean-up.sh")"

  step "install $previous"
  # Watched from before the install on: nothing may be sent until the
  # operator has configured the cards.
  start_capture
  local p olddebs=""
  for p in $old_packages; do olddebs+=" $(deb_of "$p" "$old")"; done
  apt_get install $olddebs || fail "apt-get install of $previous"
  inside systemctl start beaconcast || fail "systemctl start"
  sleep 3
  stop_capture
  [ ! -s "$work/frames" ] || fail "frames sent with the shipped configuration:"$'\n'"$(cat "$work/frames")"

  step "configure card 0 as $previous's README said (both files edited) and start the service"
  printf '[GUID]\nPrpCard0=c0\n[Mode]\nPrpCard0=prp\n' >"$work/configuration"
  inside cp "$work/configuration" /etc/beaconcast/TandixConfiguration.ini
  inside sed -i 's/^BEACONCAST_CARDS=.*/BEACONCAST_CARDS=1/' /etc/default/beaconcast
  inside cp /etc/default/beaconcast "$work/default"
  inside sh -c 'f=/var/lib/beaconcast/TandixSequenceNr0.ini && printf "[SequenceNr]\nSeqNr=41\n" >$f &&
    chown beaconcast:beaconcast $f'
  start_capture
  inside systemctl restart beaconcast || fail "systemctl restart"
  wait_for_number 43
  local before
  before=$(inside systemctl show -P MainPID beaconcast)

  step "upgrade to $version: docs/admin.md's commands, no terminal"
  local_repository
  sed 's/^/   | /' "$work/upgrade.sh"
  # As an administrator types them: no --force-conf*, no DEBIAN_FRONTEND;
  # only apt's own "Do you want to continue?" is answered (yes), and
  # standard input is no terminal, so any other question fails the step.
  docs_steps "$work/upgrade.sh" || fail "the upgrade failed (a prompt?)"
  for p in beaconcast beaconcast-sender beaconwatch beaconcast-tools libboardctl-sim1; do
    [ "$(inside dpkg-query -W -f='${Status} ${Version}' $p 2>/dev/null || true)" = "install ok installed $version" ] ||
      fail "$p is not installed at $version: $(inside dpkg-query -W -f='${Status} ${Version}' $p 2>&1)"
  done
  for f in /usr/sbin/BeaconCast /usr/bin/BeaconWatch /usr/sbin/BeaconWatch /usr/sbin/UseTwinLan /usr/sbin/UseRingLan \
           /usr/sbin/PortLamp /usr/sbin/PinLamp \
           /lib/systemd/system/beaconcast.service /usr/lib/sysusers.d/beaconcast.conf \
           /usr/lib/tmpfiles.d/beaconcast.conf /etc/default/beaconcast /etc/beaconcast/TandixConfiguration.ini \
           /usr/share/man/man8/BeaconCast.8.gz /usr/share/man/man1/BeaconWatch.1.gz /usr/share/man/man8/UseTwinLan.8.gz \
           /usr/share/beaconwatch/prometheus/beaconwatch-rules.yml \
           /usr/share/doc/beaconwatch/examples/beaconwatch-rules.yml \
           "/usr/lib/$multiarch/libboardctl.so.1" /usr/include/boardctl/boardctl.h "/usr/lib/$multiarch/libboardctl.so"; do
    inside test -e "$f" || fail "$f is not installed after the upgrade"
  done
  [ "$(inside readlink -f /usr/sbin/BeaconWatch)" = /usr/bin/BeaconWatch ] || fail "/usr/sbin/BeaconWatch is no link to /usr/bin"
  [ "$(inside systemctl is-active beaconcast)" = active ] || fail "not running after the upgrade"
  local after
  after=$(inside systemctl show -P MainPID beaconcast)
  [ "$after" != "$before" ] && [ "$after" != 0 ] || fail "not restarted by the upgrade (MainPID $before, $after)"
  [ "$(inside readlink -f /proc/$after/exe)" = /usr/sbin/BeaconCast ] || fail "the sender runs a deleted program"
  inside cat /etc/beaconcast/TandixConfiguration.ini | cmp -s - "$work/configuration" || fail "configuration changed"
  inside cat /etc/default/beaconcast | cmp -s - "$work/default" || fail "card count changed"
  inside test -f /etc/default/beaconcast.ucf-dist || fail "the new text of /etc/default/beaconcast is not left beside it"
  grep -q "kept your /etc/default/beaconcast" "$work/apt.log" || fail "the upgrade did not say it kept the edited file"
  # ucf keeps them now; dpkg holds them no more (not even as obsolete).
  for p in beaconcast beaconcast-sender; do
    ! inside dpkg-query -W -f='${Conffiles}' $p | grep -e /etc/default/beaconcast -e TandixConfiguration ||
      fail "dpkg still holds the configuration as conffiles of $p"
  done
  [ "$(inside systemctl is-enabled beaconcast)" = enabled ] || fail "the service is not enabled"
  sandbox "$after"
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

  step "the clean-up of docs/admin.md removes nothing the sender uses"
  sed 's/^/   | /' "$work/clean-up.sh"
  docs_steps "$work/clean-up.sh" || fail "the clean-up failed"
  for p in beaconcast-sender beaconcast-tools libboardctl-sim1; do
    [ "$(inside dpkg-query -W -f='${Status}' $p 2>/dev/null || true)" = "install ok installed" ] ||
      fail "the clean-up removed $p"
  done
  for p in beaconcast beaconwatch libboardctl1; do
    [ "$(inside dpkg-query -W -f='${Status}' $p 2>/dev/null || true)" != "install ok installed" ] ||
      fail "the clean-up left $p installed"
  done
  # Nothing else left to clean up, and nothing of ours that apt would take.
  ! inside apt-get -s autoremove | grep -E '^Remv (beaconcast|libboardctl)' || fail "an autoremove would take the above"
  [ "$(inside systemctl show -P MainPID beaconcast)" = "$after" ] || fail "the clean-up stopped or restarted the sender"
  inside cat /etc/beaconcast/TandixConfiguration.ini | cmp -s - "$work/configuration" || fail "configuration changed by the clean-up"
  inside cat /etc/default/beaconcast | cmp -s - "$work/default" || fail "card count changed by the clean-up"

  step "the simulation says so, once per run, in the system log"
  inside UseTwinLan 0 | grep "superIsolateValue" >/dev/null || fail "UseTwinLan with the simulation"
  inside UseTwinLan 0 | grep -i "simulat" && fail "the tools' own output names the simulation"
  inside test -f /var/lib/boardctl/board-58.ini || fail "the simulation keeps no board state"
  local said
  said=$(inside sh -c 'journalctl --sync; journalctl -q -o cat -t UseTwinLan -p warning')
  echo "   $said" | head -n 1
  [ "$(grep -c "is the simulation of libboardctl-sim1: no board is touched" <<<"$said")" -eq 2 ] ||
    fail "two runs of UseTwinLan: not once each in the journal: $said"

  step "remove the sender: the other roles stay"
  apt_get install beaconwatch || fail "apt-get install beaconwatch"
  apt_get remove beaconcast-sender || fail "apt-get remove"
  inside sh -c '! grep -qx BeaconCast /proc/[0-9]*/comm 2>/dev/null' || fail "BeaconCast runs after the remove"
  inside test ! -e /usr/sbin/BeaconCast || fail "BeaconCast left after the remove"
  inside test -x /usr/bin/BeaconWatch || fail "BeaconWatch went with the sender"
  inside test -x /usr/sbin/UseTwinLan || fail "the tools went with the sender"
  inside grep -qx BEACONCAST_CARDS=1 /etc/default/beaconcast || fail "configuration gone with the remove"
  inside test -f /var/lib/beaconcast/TandixSequenceNr0.ini || fail "sequence file gone with the remove"
  start_capture
  sleep 3
  stop_capture
  [ ! -s "$work/frames" ] || fail "frames sent after the remove"

  step "purge: nothing of ours left"
  # The watch's memory of nodes, as its service keeps it, goes with the purge.
  inside sh -c 'mkdir -p /var/lib/beaconwatch && printf "beaconwatch-nodes 1\nend 0\n" >/var/lib/beaconwatch/nodes.state' ||
    fail "cannot put a state file in place"
  apt_get purge beaconcast beaconcast-sender beaconwatch beaconcast-tools libboardctl-sim1 libboardctl1 libboardctl-dev ||
    fail "apt-get purge"
  nothing_left
  inside getent passwd beaconcast >/dev/null || fail "the purge removed the user"
  ! inside ldconfig -p | grep libboardctl >/dev/null || fail "libboardctl.so.1 still in the loader's cache"

  step "$previous's files as shipped: replaced silently, no card count"
  apt_get install $olddebs || fail "apt-get install of $previous"
  docs_steps "$work/upgrade.sh" || fail "the upgrade of $previous as shipped failed"
  inside cmp -s /usr/share/beaconcast/beaconcast.default /etc/default/beaconcast || fail "/etc/default/beaconcast kept $previous's text"
  inside cmp -s /usr/share/beaconcast/TandixConfiguration.ini /etc/beaconcast/TandixConfiguration.ini ||
    fail "TandixConfiguration.ini kept $previous's text"
  ! inside grep -q '^BEACONCAST_CARDS' /etc/default/beaconcast || fail "a card count is set"
  inside sh -c 'ls /etc/default/beaconcast.* /etc/beaconcast/*.* 2>/dev/null' | grep -v 'TandixConfiguration.ini$' &&
    fail "files left beside the configuration"
  [ "$(inside systemctl is-active beaconcast)" != active ] || fail "the sender runs with no card count"
  apt_get purge beaconcast beaconcast-sender beaconwatch beaconcast-tools libboardctl-sim1 libboardctl1 libboardctl-dev ||
    fail "apt-get purge"
  nothing_left

  step "a 1.1.0 site: card count in a drop-in and in the default file, both files edited"
  local sitedebs=""
  mkdir -p "$work/1.1.0"
  for p in $new_packages; do cp "$(deb_of "$p" "$site")" "$work/1.1.0/"; sitedebs+=" $(deb_of "$p" "$work/1.1.0")"; done
  apt_get install $sitedebs || fail "apt-get install of 1.1.0"
  inside cp "$work/configuration" /etc/beaconcast/TandixConfiguration.ini
  inside sh -c 'mkdir -p /etc/systemd/system/beaconcast.service.d &&
    printf "[Service]\nEnvironment=BEACONCAST_CARDS=1\n" >/etc/systemd/system/beaconcast.service.d/cards.conf &&
    systemctl daemon-reload'
  inside sed -i 's/^#BEACONCAST_CARDS=1$/BEACONCAST_CARDS=1/' /etc/default/beaconcast
  inside grep -qx BEACONCAST_CARDS=1 /etc/default/beaconcast || fail "1.1.0's default file is not as this test expects"
  inside cp /etc/default/beaconcast "$work/default"
  inside systemctl restart beaconcast || fail "systemctl restart of 1.1.0"
  before=$(inside systemctl show -P MainPID beaconcast)
  docs_steps "$work/upgrade.sh" || fail "the upgrade from 1.1.0 failed (a prompt?)"
  [ "$(inside dpkg-query -W -f='${Version}' beaconcast-sender)" = "$version" ] || fail "beaconcast-sender not upgraded"
  inside cat /etc/beaconcast/TandixConfiguration.ini | cmp -s - "$work/configuration" || fail "1.1.0's configuration changed"
  inside cat /etc/default/beaconcast | cmp -s - "$work/default" || fail "1.1.0's default file changed"
  for p in beaconcast beaconcast-sender; do
    ! inside dpkg-query -W -f='${Conffiles}' $p | grep -e /etc/default/beaconcast -e TandixConfiguration ||
      fail "dpkg still holds 1.1.0's configuration as conffiles of $p"
  done
  after=$(inside systemctl show -P MainPID beaconcast)
  [ "$(inside systemctl is-active beaconcast)" = active ] && [ "$after" != "$before" ] ||
    fail "the sender was not restarted by the upgrade from 1.1.0 (MainPID $before, $after)"
  sandbox "$after"
  apt_get purge beaconcast beaconcast-sender beaconwatch beaconcast-tools libboardctl-sim1 libboardctl1 libboardctl-dev ||
    fail "apt-get purge"
  inside rm -r /etc/systemd/system/beaconcast.service.d
  nothing_left

  step "BeaconWatch alone: nothing of the sender"
  apt_get install beaconwatch || fail "apt-get install beaconwatch"
  for p in beaconcast-sender libboardctl-sim1; do
    [ "$(inside dpkg-query -W -f='${Status}' $p 2>/dev/null || true)" != "install ok installed" ] || fail "beaconwatch brought $p"
  done
  inside test ! -e /lib/systemd/system/beaconcast.service || fail "beaconwatch brought the sender's unit"
  inside sh -c 'MANWIDTH=80 man 1 BeaconWatch 2>&1' | grep "^EXIT STATUS" >/dev/null || fail "man 1 BeaconWatch"

  step "the tools with the maker's library: no simulation"
  if ! command -v equivs-build >/dev/null; then
    echo "   skipped: equivs is not installed"
  else
    # As docs/admin.md tells a site: the library where the loader finds it, then
    # a package that says so. The probe library answers 1004 for port 4.
    inside install -m 644 "$work/libboardctl.so.1" /usr/local/lib/
    inside ldconfig
    inside sh -c "cd '$work' && equivs-build maker-boardctl.equivs >/dev/null 2>&1" || fail "equivs-build"
    apt_get install "$work/maker-boardctl_1.0_all.deb" || fail "install of the declaration"
    apt_get install beaconcast-tools || fail "apt-get install beaconcast-tools with the maker's library"
    [ "$(inside dpkg-query -W -f='${Status}' libboardctl-sim1 2>/dev/null || true)" != "install ok installed" ] ||
      fail "the simulation was installed all the same"
    inside UseTwinLan 0 | grep "1004" >/dev/null || fail "UseTwinLan does not use the maker's library: $(inside UseTwinLan 0)"
  fi
  echo "ok"
}

# Runs a script of docs_block's in the container as an administrator would:
# its own apt and dpkg options only, standard input no terminal. apt answers
# its own "Do you want to continue?" (APT::Get::Assume-Yes); the container's
# apt knows the local repository (local_repository).
docs_steps() {
  inside sh -c 'printf "APT::Get::Assume-Yes \"true\";\nDpkg::Use-Pty \"0\";\n" >/etc/apt/apt.conf.d/91beaconcast-test-yes'
  inside sh -c "cp '$work/sources.list' /etc/apt/sources.list && rm -f /etc/apt/sources.list.d/*"
  retry_locked inside sh -e -x "$1" </dev/null >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; return 1; }
  ! grep -E "end of file on stdin|Configuration file .* ==> Modified" "$work/apt.log" || return 1
}

# The running sender's own view: the sandbox of the unit now installed
# (seccomp filter, no new privileges, a /proc of processes only).
sandbox() {
  local pid=$1 status entries
  status=$(inside cat /proc/"$pid"/status)
  grep -qx $'Seccomp:\t2' <<<"$status" || fail "the sender runs without its system call filter: $(grep Seccomp <<<"$status")"
  grep -qx $'NoNewPrivs:\t1' <<<"$status" || fail "the sender may gain privileges: $(grep NoNewPrivs <<<"$status")"
  grep -qx $'CapEff:\t0000000000002000' <<<"$status" || fail "the sender's capabilities: $(grep Cap <<<"$status")"
  # Only the new unit says "service" to the sender (no fallback to the first
  # device), and systemd has nothing left to reload.
  inside sh -c "tr '\\0' '\\n' </proc/$pid/environ" | grep -qx BEACONCAST_SERVICE=1 ||
    fail "the sender runs without the new unit's BEACONCAST_SERVICE=1"
  [ "$(inside systemctl show -P NeedDaemonReload beaconcast)" = no ] || fail "systemd has not read the new unit"
  entries=$(inside nsenter -t "$pid" -m ls /proc)
  # ProcSubset=pid: the processes, self and thread-self, nothing of the system.
  [ -z "$(grep -vxE '[0-9]+|self|thread-self' <<<"$entries")" ] ||
    fail "the sender sees more than processes in /proc (ProcSubset=pid not applied): $(grep -vxE '[0-9]+' <<<"$entries" | tr '\n' ' ')"
  echo "   sandbox of PID $pid: seccomp filter, no new privileges, CAP_NET_RAW, /proc of $(wc -l <<<"$entries") entries"
}

# After a purge of every package: no file of ours in /etc, /var/lib, /run.
nothing_left() {
  local left
  left=$(inside sh -c 'ls -d /etc/beaconcast* /etc/default/beaconcast* /etc/beaconwatch* /var/lib/beaconcast* \
    /var/lib/beaconwatch* /var/lib/boardctl* /run/beaconcast* /run/beaconwatch* \
    /etc/systemd/system/*.wants/beaconcast.service /etc/systemd/system/*.wants/beaconwatch.service 2>/dev/null;
    grep -l -e beaconcast -e beaconwatch /var/lib/ucf/hashfile /var/lib/ucf/registry 2>/dev/null' || true)
  [ -z "$left" ] || fail "left after the purge: $(echo $left)"
  inside test ! -e /usr/bin/BeaconWatch || fail "/usr/bin/BeaconWatch left after the purge"
}

# debian/tests under autopkgtest, in the container (the machine it asks for).
run_autopkgtest() {
  command -v autopkgtest >/dev/null || skip "autopkgtest is not installed"
  need_packages
  boot
  local_repository
  local p list=""
  for p in $new_packages; do list+=" $(deb_of "$p" "$debs")"; done
  # The container is the machine: "isolation-machine" holds; "null" runs the
  # tests right there, as root.
  # The container's apt knows only the local repository (it has no network).
  inside sh -c "cp '$work/sources.list' /etc/apt/sources.list && rm -f /etc/apt/sources.list.d/*" ||
    fail "apt sources in the container"
  rm -rf "$work/out"
  inside env -C "$work" autopkgtest --ignore-restrictions=isolation-machine -o "$work/out" \
    $list "$debs/source/" -- null >"$work/autopkgtest.log" 2>&1 ||
    { tail -n 40 "$work/autopkgtest.log"; fail "autopkgtest"; }
  grep -h "ok: BeaconCast sent on the test card" "$work/out/log" || fail "the test did not reach its end: $(tail -n 20 "$work/out/log")"
  grep -E '^[a-z-]+ +(PASS|FAIL|SKIP)' "$work/out/summary"
  grep -qE ' PASS$' "$work/out/summary" && ! grep -qvE ' PASS$' "$work/out/summary" || fail "autopkgtest: $(cat "$work/out/summary")"
}

inside() { "$source/tests/support/container.sh" exec "$name" "$@"; }

# apt-get in the container; dpkg's lock is waited for, and a command that
# found the package lists locked (apt-get update) is tried again.
. "$source/scripts/apt-locks.sh"
. "$source/tests/support/docs_block.sh"
apt_get() {
  local sources=()
  [ ! -f "$work/sources.list" ] || sources=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.list.d")
  retry_locked inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 \
    -o DPkg::Lock::Timeout=$apt_lock_wait "${sources[@]}" "$@" </dev/null >"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; return 1; }
}

start_capture() {
  : >"$work/frames"
  # Stopped by stop_capture; its own limit only ends one that was left.
  ip netns exec "$peer" "$capture_bin" --seconds 3600 card0=pc0 >"$work/frames" 2>"$work/capture.err" &
  capture_pid=$!
  local began=$SECONDS
  while [ $((SECONDS - began)) -lt 120 ]; do grep -q ready "$work/capture.err" && return 0; sleep 0.1; done
  fail "the capture did not start within 120 s: $(cat "$work/capture.err")"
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

# Waits until the service has stored at least number $1 (a limit that only
# catches a hang: a frame goes every 2 s).
wait_for_number() {
  local n began=$SECONDS
  while [ $((SECONDS - began)) -lt 120 ]; do
    n=$(sequence_number)
    [ -n "$n" ] && [ "$n" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "no sequence number $1 within 120 s (stored: ${n:-none}); $(inside systemctl status beaconcast 2>&1 | tail -n 15)"
}

cleanup() {
  stop_capture
  "$source/tests/support/container.sh" stop "$name" || true
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}

# piuparts' install, purge and upgrade tests, in a chroot of this machine's
# Debian release from the mirror apt is configured with.
run_piuparts() {
  command -v piuparts >/dev/null || skip "piuparts is not installed (package piuparts)"
  command -v debootstrap >/dev/null || skip "debootstrap is not installed (package debootstrap)"
  [ "$(id -u)" -eq 0 ] || skip "piuparts needs root for its chroot"
  command -v apt-ftparchive >/dev/null || skip "apt-ftparchive is not installed (package apt-utils)"
  need_packages
  need_old_packages
  local codename mirror base=$debs/piuparts-base.tgz p list=""
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Origin: Debian" 2>/dev/null | head -n 1)
  [ -n "$codename" ] && [ -n "$mirror" ] || skip "no Debian mirror for '$codename' in apt's sources"
  work=$(mktemp -d "$build/piuparts.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The $previous packages as apt sees them in an archive.
  mkdir -p "$work/old"
  for p in $old_packages; do cp "$(deb_of "$p" "$old")" "$work/old/"; done
  (cd "$work/old" && apt-ftparchive packages . >Packages)
  for p in $new_packages; do list+=" $(deb_of "$p" "$debs")"; done
  # The base chroot: made on the first run (debootstrap from the mirror),
  # kept for the next ones.
  local chroot_option=(--basetgz="$base")
  if [ ! -s "$base" ]; then
    step "the base chroot of $codename from $mirror (once)"
    chroot_option=(--save="$base.new")
  fi
  chroot_option+=(--distribution="$codename" --mirror="$mirror main")
  step "piuparts: install and purge, upgrade from $previous"
  # The packages need systemd (sysusers), which a minimal chroot lacks:
  # piuparts installs it with them and purges it after, and what systemd's
  # own tmpfiles made then stays (/root/.ssh is its provision.conf's):
  # those directories are systemd's, not ours.
  local status=0
  progressing "$work/piuparts.log" sh -c 'exec "$@" >"$0" 2>&1' "$work/piuparts.log" \
    piuparts "${chroot_option[@]}" --tmpdir="$work" --warn-on-debsums-errors \
    -I '^/var/(cache|lib|log)/private/$' -I '^/var/lib/systemd/(coredump|pstore)/$' -I '^/root/\.ssh/$' \
    --bindmount="$work/old" --extra-repo="deb [trusted=yes] file://$work/old ./" $list || status=$?
  # piuparts writes the base whole (a temporary file renamed) before the
  # tests: it serves the next run whatever they gave.
  [ ! -s "$base.new" ] || mv "$base.new" "$base"
  if [ $status -ne 0 ]; then
    cp "$work/piuparts.log" "$debs/piuparts.log"
    grep -E " (ERROR|FAIL):|^  /" "$work/piuparts.log" | tail -n 40
    fail "piuparts (its log: $debs/piuparts.log)"
  fi
  grep -E "PASS|Can't test" "$work/piuparts.log" | sed 's/^/   /'
  grep -q "PASS: Installation, upgrade and purging tests" "$work/piuparts.log" ||
    fail "piuparts ran no upgrade test from $previous"
}

case $mode in
  build) build_packages ;;
  lintian) run_lintian ;;
  reproducible) reproducible ;;
  lifecycle) lifecycle ;;
  autopkgtest) run_autopkgtest ;;
  piuparts) run_piuparts ;;
  *) fail "unknown mode $mode" ;;
esac
