#!/usr/bin/env bash
# Installs, on Debian, everything the build and the tests need: the packages
# listed in debian-packages.txt beside this script.
set -euo pipefail

mapfile -t packages <"$(dirname "$0")/debian-packages.txt"
sudo=()
if [[ $(id -u) != 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
