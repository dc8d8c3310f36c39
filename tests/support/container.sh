#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# container.sh: this machine's own systemd booted as PID 1 in a container,
# for tests that need a real service manager. The container is a
# copy-on-write of the machine: its root is a tmpfs, and /usr, /etc and /var
# are overlays of the machine's own, so packages and files installed inside
# (the package database included) change nothing outside and are gone with
# the container. Its network is a network namespace the caller made (the
# test bed's, with its veth cards). Needs root.
#
#   container.sh check
#       Exits 0 when containers can be booted here; otherwise prints why on
#       standard output and exits 1.
#   container.sh start NAME NETNS [NSPAWN-OPTION...]
#       Boots container NAME (letters, digits and '-') in network namespace
#       NETNS (a name from 'ip netns list'), and returns once its systemd has
#       finished booting ("running" or "degraded"). Further arguments go to
#       systemd-nspawn, e.g. --bind=/path/to/build to see a build tree at the
#       same path inside. On failure prints the end of the boot log, removes
#       what it made and exits 1.
#   container.sh exec NAME COMMAND [ARG...]
#       Runs COMMAND as root inside the container (all its namespaces, its
#       root and PATH), with this script's standard input, output and error;
#       exits with COMMAND's exit status.
#   container.sh log NAME
#       The container's console output so far (its boot messages).
#   container.sh stop NAME
#       Powers the container off (killing it after 180 s) and removes
#       everything that start made. Safe to call for a container that is not
#       there.
#
# State lives in $BEACONCAST_CONTAINER_DIR (default /tmp), in
# beaconcast-container.NAME. start first sweeps what earlier runs left: the
# state of containers whose systemd-nspawn is gone, and containers whose
# owner is gone. A container has an owner when BEACONCAST_CONTAINER_OWNER
# held a process id at its start (a test sets its own, so that a test killed
# halfway leaves no container running for long).
set -euo pipefail

state_root=${BEACONCAST_CONTAINER_DIR:-/tmp}
prefix=beaconcast-container
# Limits that only catch a hang: a boot takes some 10 s on a quiet machine,
# a power-off a few; a busy machine stretches both several times.
boot_limit=${BEACONCAST_CONTAINER_BOOT_LIMIT:-600}
stop_limit=180

die() { echo "container.sh: $*" >&2; exit 1; }

state_of() {
  [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9-]{0,50}$ ]] || die "bad container name '$1'"
  echo "$state_root/$prefix.$1"
}

# The cgroup hierarchies systemd-nspawn places the container in. Where the
# machine's PID 1 is not systemd, nobody gives each container a cgroup of its
# own, and two containers would share one: each gets a named one here.
cgroup_roots() {
  local fs
  fs=$(stat -f -c %T /sys/fs/cgroup 2>/dev/null) || return 0
  if [ "$fs" = cgroup2fs ]; then
    echo /sys/fs/cgroup
  else
    [ "$(stat -f -c %T /sys/fs/cgroup/systemd 2>/dev/null)" = cgroupfs ] && echo /sys/fs/cgroup/systemd
    [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ] && echo /sys/fs/cgroup/unified
  fi
  return 0
}

host_has_systemd() { [ -d /run/systemd/system ]; }

# The container's PID 1: systemd-nspawn's child.
leader_of() {
  local state=$1 nspawn
  nspawn=$(cat "$state/nspawn.pid" 2>/dev/null) || return 1
  local child
  child=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null) || return 1
  child=${child%% *}
  [ -n "$child" ] && echo "$child"
}

in_container() {
  local leader=$1
  shift
  nsenter --target "$leader" --all --root --wd -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb SYSTEMD_COLORS=0 SYSTEMD_PAGER= HOME=/root "$@"
}

remove_state() {
  local state=$1 name=$2 root
  rm -rf --one-file-system "$state"
  for root in $(cgroup_roots); do
    [ -d "$root/$prefix-$name" ] && find "$root/$prefix-$name" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 0
}

stop_container() {
  local name=$1 state nspawn leader
  state=$(state_of "$name")
  [ -d "$state" ] || return 0
  nspawn=$(cat "$state/nspawn.pid" 2>/dev/null || true)
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    leader=$(leader_of "$state" || true)
    # systemd-nspawn turns SIGTERM into an orderly power-off of the container.
    kill -TERM "$nspawn" 2>/dev/null || true
    local waited=$SECONDS
    while kill -0 "$nspawn" 2>/dev/null && [ $((SECONDS - waited)) -lt $stop_limit ]; do sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then
      echo "container.sh: $name did not power off within $stop_limit s; killed" >&2
      [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  remove_state "$state" "$name"
}

sweep_stale() {
  local state name nspawn owner
  for state in "$state_root/$prefix".*; do
    [ -d "$state" ] || continue
    name=${state##*/$prefix.}
    nspawn=$(cat "$state/nspawn.pid" 2>/dev/null || true)
    owner=$(cat "$state/owner.pid" 2>/dev/null || true)
    if [ -z "$nspawn" ] || ! kill -0 "$nspawn" 2>/dev/null; then
      [ -n "$(find "$state" -maxdepth 0 -mmin +1)" ] && remove_state "$state" "$name"
    elif [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      echo "container.sh: stopping $name, left by process $owner" >&2
      stop_container "$name"
    fi
  done
  return 0
}

check() {
  [ "$(id -u)" -eq 0 ] || { echo "booting a container needs root"; return 1; }
  command -v systemd-nspawn >/dev/null || { echo "systemd-nspawn is not installed (package systemd-container)"; return 1; }
  command -v nsenter >/dev/null || { echo "nsenter is not installed (package util-linux)"; return 1; }
  [ -x /usr/lib/systemd/systemd ] || [ -x /lib/systemd/systemd ] || { echo "systemd is not installed"; return 1; }
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { echo "the kernel has no overlay file system"; return 1; }
  # The container's /usr, /etc and /var are overlays with their upper layer
  # below $state_root, mounted in a mount namespace of its own.
  local probe verdict=0
  probe=$(mktemp -d "$state_root/$prefix-probe.XXXXXX") || { echo "cannot write to $state_root"; return 1; }
  mkdir "$probe"/{lower,upper,work,merged}
  unshare --mount sh -c "mount --make-rprivate / && mount -t overlay overlay \
      -o lowerdir=$probe/lower,upperdir=$probe/upper,workdir=$probe/work $probe/merged" 2>/dev/null || verdict=1
  rm -rf "$probe"
  [ $verdict -eq 0 ] || { echo "cannot mount an overlay file system with its upper layer in $state_root here"; return 1; }
  return 0
}

start_container() {
  local name=$1 netns=$2
  shift 2
  local state
  state=$(state_of "$name")
  check >/dev/null || die "$(check)"
  [ -e "/run/netns/$netns" ] || die "no network namespace '$netns'"
  sweep_stale
  [ -e "$state" ] && die "container $name exists already"
  mkdir -p "$state"/{usr,etc,var}
  [ -z "${BEACONCAST_CONTAINER_OWNER:-}" ] || echo "$BEACONCAST_CONTAINER_OWNER" >"$state/owner.pid"
  local options=(--quiet --directory=/ --volatile=yes --boot
                 --overlay=/usr:"$state/usr":/usr --overlay=/etc:"$state/etc":/etc --overlay=/var:"$state/var":/var
                 --network-namespace-path="/run/netns/$netns" --machine="$name" --register=no
                 --uuid="$(cat /proc/sys/kernel/random/uuid)" --console=read-only "$@")
  if host_has_systemd; then
    # systemd-nspawn asks the machine's systemd for a scope of its own.
    systemd-nspawn "${options[@]}" </dev/null >"$state/console.log" 2>&1 &
    echo $! >"$state/nspawn.pid"
  else
    local root
    for root in $(cgroup_roots); do mkdir -p "$root/$prefix-$name"; done
    (
      for root in $(cgroup_roots); do echo "$BASHPID" >"$root/$prefix-$name/cgroup.procs"; done
      exec systemd-nspawn --keep-unit "${options[@]}" </dev/null >"$state/console.log" 2>&1
    ) &
    echo $! >"$state/nspawn.pid"
  fi

  local leader="" began=$SECONDS verdict=""
  while [ $((SECONDS - began)) -lt "$boot_limit" ]; do
    if ! kill -0 "$(cat "$state/nspawn.pid")" 2>/dev/null; then verdict="systemd-nspawn ended"; break; fi
    leader=$(leader_of "$state" || true)
    if [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
      local running
      running=$(in_container "$leader" systemctl is-system-running 2>/dev/null || true)
      case $running in
        running|degraded) echo "$leader" >"$state/leader.pid"; return 0 ;;
      esac
    fi
    sleep 0.2
  done
  [ -n "$verdict" ] || verdict="not booted within $boot_limit s"
  echo "container.sh: $name: $verdict; its console:" >&2
  tail -n 30 "$state/console.log" >&2 || true
  stop_container "$name"
  exit 1
}

exec_in() {
  local name=$1 state leader
  shift
  state=$(state_of "$name")
  leader=$(cat "$state/leader.pid" 2>/dev/null) || die "no container $name"
  kill -0 "$leader" 2>/dev/null || die "container $name is not running"
  in_container "$leader" "$@"
}

command=${1:-}
shift || true
case $command in
  check) check ;;
  start) [ $# -ge 2 ] || die "usage: container.sh start NAME NETNS [NSPAWN-OPTION...]"; start_container "$@" ;;
  exec) [ $# -ge 2 ] || die "usage: container.sh exec NAME COMMAND [ARG...]"; exec_in "$@" ;;
  log) [ $# -eq 1 ] || die "usage: container.sh log NAME"; cat "$(state_of "$1")/console.log" ;;
  stop) [ $# -eq 1 ] || die "usage: container.sh stop NAME"; stop_container "$1" ;;
  *) die "usage: container.sh check | start NAME NETNS [NSPAWN-OPTION...] | exec NAME COMMAND... | log NAME | stop NAME" ;;
esac
