#!/usr/bin/env bash
# Builds the release programs, then times hostsclean against its floors and
# the durable grep, sed and mawk, and prints each target beside its figure.
#   scripts/bench.sh [compare.py options, e.g. --sizes 1,20 --rounds 3]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset ci >/dev/null
cmake --build --preset ci --target hostsclean hostsclean_floor hostsclean_filter_benchmark >/dev/null
python3 bench/compare.py "$@"
