#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the native
# build, the Windows build under Wine (and its zip), the sanitizer build, and
# a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
for preset in ci windows asan fuzz; do
  cmake --workflow --preset "$preset"
done
