#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Idempotent and quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libargon2-dev libicu-dev
  libfmt-dev libyaml-cpp-dev libtomlplusplus-dev libarchive-dev zlib1g-dev
  libbrotli-dev libqrencode-dev libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
