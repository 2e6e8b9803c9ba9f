#!/usr/bin/env bash
# Installs, on Debian, everything the build and the tests need.
set -euo pipefail

packages=(
  ca-certificates cmake ninja-build g++ googletest tzdata util-linux clang-format
  clang libclang-rt-14-dev libbenchmark-dev time python3
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
)

sudo=()
if [[ $(id -u) != 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
