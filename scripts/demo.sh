#!/usr/bin/env bash
# Builds hostsclean and runs it on a copy of samples/hosts, showing the file
# before and after, and the log entry.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >/dev/null
cmake --preset ci >/dev/null
cmake --build --preset ci --target hostsclean >/dev/null

copy=$(mktemp -d)/hosts
cp samples/hosts "$copy"
echo "== $copy before (cat -A shows line ends: ^M\$ is CRLF) =="
cat -A "$copy"
echo "== hostsclean -file $copy =="
status=0
build/ci/cmd/hostsclean/hostsclean -file "$copy" || status=$?
echo "== exit status $status; $copy after =="
cat -A "$copy"
