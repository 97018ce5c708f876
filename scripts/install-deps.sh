#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing
# (with --bench, also what `make bench` compares against).
set -euo pipefail
# g++-12-multilib builds the 32-bit host suites; g++-multilib would remove the
# mipsel cross compiler.
pkgs=(cmake ninja-build g++ g++-12-multilib clang binutils-mipsel-linux-gnu gcc-mipsel-linux-gnu gxemul gdb-multiarch
      libgtest-dev libgmock-dev libbenchmark-dev e2fsprogs dosfstools mtools fdisk gzip python3 python3-pexpect python3-pyte coreutils sox
      libslirp-dev iproute2 tshark python3-scapy arping iputils-ping socat zlib1g-dev
      rpcbind rpcsvc-proto libtirpc-dev
      libsdl2-dev xvfb xdotool
      libxbyak-dev vde2)
# `make bench` also runs the workload under QEMU's TCG.
[ "${1:-}" = "--bench" ] && pkgs+=(qemu-system-mips)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# --no-install-recommends keeps target libc and kernel-header packages out.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
