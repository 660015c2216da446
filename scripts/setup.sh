#!/usr/bin/env bash
# Installs the Debian packages UVO builds and tests with. Idempotent: when every
# package is already installed it does nothing and touches no package list.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl libicu-dev zlib1g-dev libmcrypt-dev liblua5.4-dev
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd socat curl gzip macutils netcat-openbsd strace apache2-utils nginx wrk
  python3-cryptography python3-passlib python3-jwt libmodpbase64-dev
  libc-ares-dev dnsmasq-base bind9-dnsutils iproute2 vsftpd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
