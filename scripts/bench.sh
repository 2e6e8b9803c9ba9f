#!/usr/bin/env bash
# Builds the release programs and times hostsclean against grep and sed and
# the floor of a rewrite in place, then the filter alone.
#   scripts/bench.sh [compare.py options, e.g. --sizes 1,20 --rounds 3]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset ci >/dev/null
cmake --build --preset ci --target hostsclean hostsclean_floor hostsclean_filter_benchmark >/dev/null
python3 bench/compare.py "$@"
build/ci/bench/hostsclean_filter_benchmark --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
