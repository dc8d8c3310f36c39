#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kernel_peer.sh CACHE GUEST: makes ready a Linux kernel to boot under qemu
# as an HSR/PRP peer: Debian 12's linux-image-6.12.*+deb12-amd64-unsigned,
# fetched with apt-get download into CACHE and unpacked there (never
# installed), and an initramfs that loads its hsr, virtio-net and veth
# modules and, once booted, makes four devices on eight NICs: hsr0 (HSR
# version 0, eth0/eth1), hsr1 (HSR version 1, eth2/eth3), prp0 (PRP,
# eth4/eth5) and hsr2, a RedBox (HSR version 1, eth6/eth7, its interlink
# "il", a veth whose other end "san" stands for the nodes behind it), all
# with supervision address 01:15:4e:00:01:2d. GUEST is kernel_peer_guest,
# built statically: it makes the RedBox (the machine's iproute2 may know no
# interlink) and sends, out of "san", a frame a second from each of three
# MACs (02:4b:50:00:02:01 to 03), which the RedBox learns as proxied nodes.
# The interlink's MAC is 02:4b:50:00:01:00. The guest waits for the seconds
# given as kernel_peer.seconds=N on its command line, prints `ip -d link
# show` and the debugfs node table of each device on its console, and
# powers off.
#
# Prints the kernel's and the initramfs's paths, one a line. Exit status 77
# with the reason on standard error when the kernel cannot be had here.
set -euo pipefail

cache=${1:?usage: kernel_peer.sh CACHE GUEST}
guest=${2:?usage: kernel_peer.sh CACHE GUEST}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

skip() {
  echo "$*" >&2
  exit 77
}
[ -x "$guest" ] || skip "no guest program $guest (the kernel_peer_guest target)"

# One run at a time makes the cache ready (two tests, or a second copy of
# the suite, may start together); the others wait and find it made.
if command -v flock >/dev/null; then
  exec 9>"$cache/lock"
  flock 9
fi

for tool in apt-cache apt-get dpkg-deb xz cpio gzip strings ldd; do
  command -v "$tool" >/dev/null || skip "no $tool here to fetch and unpack the kernel"
done
busybox=$(command -v busybox || true)
# ldd fails on a static program.
[ -n "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 ||
  skip "no static busybox for the guest (apt-get install busybox-static)"
ipbin=$(command -v ip || true)
[ -n "$ipbin" ] || skip "no iproute2 ip for the guest (apt-get install iproute2)"

# The newest 6.12 kernel the package lists know of; the cache keeps the one
# fetched last when the lists cannot be read.
package=$(apt-cache search --names-only '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' 2>/dev/null |
  awk '{print $1}' | sort -V | tail -n 1)
if [ -z "$package" ]; then
  package=$(cat "$cache/package" 2>/dev/null || true)
  [ -n "$package" ] || skip "apt-cache knows no linux-image-6.12.*+deb12-amd64-unsigned (apt-get update?)"
fi
fetch() {
  version=${package#linux-image-}
  version=${version%-unsigned}
  root=$cache/$version
  [ -f "$root/done" ] && return 0
  rm -rf "$root" && mkdir -p "$root/download"
  (cd "$root/download" && apt-get download "$package" >/dev/null 2>"$cache/download.log") || return 1
  dpkg-deb -x "$root"/download/*.deb "$root/unpacked"
  rm -rf "$root/download"
  touch "$root/done"
}
if ! fetch; then
  # The one fetched before serves when the newer one cannot be had.
  failed=$package
  package=$(cat "$cache/package" 2>/dev/null || true)
  [ -n "$package" ] && [ "$package" != "$failed" ] && fetch ||
    skip "apt-get download $failed failed (no way to the Debian mirror?): $(tail -n 1 "$cache/download.log")"
fi
echo "$package" >"$cache/package"
kernel=$root/unpacked/boot/vmlinuz-$version
moddir=$root/unpacked/lib/modules/$version
[ -f "$kernel" ] && [ -d "$moddir" ] || skip "$package holds no kernel or modules for $version"

# The initramfs: built again only when this script, BusyBox, ip or the guest
# program changed.
initramfs=$root/initramfs.cpio.gz
stamp=$(sha256sum "$0" "$busybox" "$ipbin" "$guest" | sha256sum | cut -c1-16)
if [ "$(cat "$root/initramfs.stamp" 2>/dev/null || true)" != "$stamp" ]; then
  tree=$root/initramfs
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,sbin,proc,sys,dev,tmp,modules}
  cp "$busybox" "$tree/bin/busybox"
  cp "$guest" "$tree/bin/kernel-peer-guest"
  # iproute2's ip and the libraries it loads: BusyBox's ip makes no hsr device.
  cp "$ipbin" "$tree/sbin/ip.iproute2"
  ldd "$ipbin" | grep -o '/[^ ]*' | while read -r lib; do
    mkdir -p "$tree$(dirname "$lib")"
    cp -L "$lib" "$tree$lib"
  done

  # The modules, each after those it depends on (the package has no
  # modules.dep: depmod writes it on install, so read each module's own
  # "depends=" list); compressed ones are unpacked here.
  order=()
  add_module() {
    local name=$1 file dep
    for done_name in "${order[@]:-}"; do [ "$done_name" = "$name" ] && return 0; done
    file=$(find "$moddir/kernel" -name "$name.ko" -o -name "$name.ko.xz" -o -name "$name.ko.zst" -o -name "$name.ko.gz" | head -n 1)
    if [ -z "$file" ]; then
      # Built into the kernel: nothing to load.
      grep -q "/$name.ko\$" "$moddir/modules.builtin" 2>/dev/null && return 0
      skip "$package has no module $name"
    fi
    case "$file" in
      *.xz) xz -dc "$file" >"$tree/modules/$name.ko" ;;
      *.zst) zstd -dcq "$file" >"$tree/modules/$name.ko" || skip "cannot unpack $file (zstd?)" ;;
      *.gz) gzip -dc "$file" >"$tree/modules/$name.ko" ;;
      *) cp "$file" "$tree/modules/$name.ko" ;;
    esac
    for dep in $(strings "$tree/modules/$name.ko" | sed -n 's/^depends=//p' | tr ',' ' '); do
      add_module "${dep//-/_}"
    done
    order+=("$name")
  }
  add_module virtio_net
  add_module hsr
  add_module veth
  printf '%s\n' "${order[@]}" >"$tree/modules/order"

  cat >"$tree/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
for m in $(cat /modules/order); do insmod /modules/$m.ko || echo "kernel-peer: insmod $m failed"; done
ip=/sbin/ip.iproute2
seconds=$(sed -n 's/.*kernel_peer\.seconds=\([0-9]*\).*/\1/p' /proc/cmdline)
n=0
while [ ! -e /sys/class/net/eth7 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
for i in 0 1 2 3 4 5 6 7; do $ip link set eth$i up; done
$ip link add name hsr0 type hsr slave1 eth0 slave2 eth1 supervision 45 version 0
$ip link add name hsr1 type hsr slave1 eth2 slave2 eth3 supervision 45 version 1
$ip link add name prp0 type hsr slave1 eth4 slave2 eth5 supervision 45 proto 1
# The RedBox; "san" sends nothing of its own (no IPv6), only the proxied
# nodes' frames.
$ip link add il address 02:4b:50:00:01:00 type veth peer name san address 02:4b:50:00:01:01
echo 1 >/proc/sys/net/ipv6/conf/san/disable_ipv6
$ip link set il up
$ip link set san up
/bin/kernel-peer-guest redbox hsr2 eth6 eth7 il 45 1 || echo "kernel-peer: no RedBox"
for d in hsr0 hsr1 prp0 hsr2; do $ip link set $d up; done
/bin/kernel-peer-guest send san 1000 02:4b:50:00:02:01 02:4b:50:00:02:02 02:4b:50:00:02:03 &
echo "kernel-peer: up"
sleep "${seconds:-8}"
for d in hsr0 hsr1 prp0 hsr2; do
  echo "kernel-peer: device $d"
  $ip -d link show $d
  echo "kernel-peer: node table $d"
  cat /sys/kernel/debug/hsr/$d/node_table
done
echo "kernel-peer: done"
poweroff -f
EOF
  chmod +x "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1 >"$initramfs")
  echo "$stamp" >"$root/initramfs.stamp"
fi
echo "$kernel"
echo "$initramfs"
