# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that run apt: another apt or dpkg may be at work on
# the machine (another checkout's suite, unattended upgrades). dpkg's lock is
# waited for by apt itself (-o DPkg::Lock::Timeout=$apt_lock_wait); what
# takes a lock without waiting (apt-get update's package lists, debconf's
# database) is tried again by retry_locked while the lock is held.
apt_lock_wait=600

# retry_locked COMMAND...: runs COMMAND until it succeeds, again every 5 s
# while it fails only because a lock is held, for up to $apt_lock_wait
# seconds; its output on standard output when it succeeds, else on standard
# error with its status 1.
retry_locked() {
  local began=$SECONDS out
  while ! out=$("$@" 2>&1); do
    if ! grep -qiE "could not get lock|is locked by another process" <<<"$out" ||
       [ $((SECONDS - began)) -ge $apt_lock_wait ]; then
      echo "$out" >&2
      return 1
    fi
    sleep 5
  done
  [ -z "$out" ] || echo "$out"
}
