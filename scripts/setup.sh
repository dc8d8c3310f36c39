#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building, testing and the demo need on Debian 12, when it is
# missing. Uses sudo when not run as root.
set -euo pipefail

packages=(g++ cmake make pkg-config libpcap-dev libmnl-dev zlib1g-dev libgtest-dev libgmock-dev
          libbenchmark-dev iproute2 e2fsprogs util-linux libcap2-bin clang
          man-db dpkg-dev systemd systemd-container libsystemd-dev
          debhelper lintian equivs nlohmann-json3-dev tshark tmux libfuse3-dev fuse3
          libsnmp-dev snmpd snmp libmicrohttpd-dev prometheus prometheus-alertmanager
          qemu-system-x86 busybox-static cpio xz-utils autopkgtest apt-utils python3 python3-yaml piuparts debootstrap)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
. "$(dirname "$0")/apt-locks.sh"
echo "Installing: ${missing[*]}"
# tshark asks whether non-root users may capture; the answer is no, asked of nobody.
retry_locked sh -c "echo 'wireshark-common wireshark-common/install-setuid boolean false' | $sudo debconf-set-selections"
retry_locked $sudo apt-get -o DPkg::Lock::Timeout=$apt_lock_wait update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$apt_lock_wait install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
