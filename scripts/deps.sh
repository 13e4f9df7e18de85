#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Safe to run again: it installs nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache clang-format-19 clang-tidy-19
  libboost1.81-dev libssl-dev nlohmann-json3-dev libzip-dev zlib1g-dev libdeflate-dev libre2-dev libfmt-dev
  libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl python3 python3-cryptography python3-yaml zip unzip curl tinyproxy util-linux
  restic postgresql mariadb-server redis-server nodejs gosu
  etcd-server containernetworking-plugins busybox-static iptables
  debootstrap docker-registry apache2-utils
)
# The test cluster's node runs a containerd of its own. Docker's packages may
# already bring one (containerd.io, which Debian's containerd would clash
# with): Debian's is installed only when there is none.
if ! command -v containerd >/dev/null 2>&1 || ! command -v containerd-shim-runc-v2 >/dev/null 2>&1 ||
  ! command -v runc >/dev/null 2>&1 || ! command -v ctr >/dev/null 2>&1; then
  packages+=(containerd runc)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
