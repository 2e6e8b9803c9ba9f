#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the native
# build and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
cmake --workflow --preset ci
cmake --workflow --preset windows
