#!/usr/bin/env bash
# End-to-end cases: runs the built program on real files in a fresh folder and
# checks the exact bytes of the file, standard error and standard output.
#
#   e2e.sh --list          the cases
#   e2e.sh --list-alone    the cases marked "# runs alone"
#   e2e.sh CASE PROGRAM [ARGUMENT...]
#
# PROGRAM and its arguments start the program ("wine hostsclean.exe" for the
# Windows build). HOSTSCLEAN_E2E_PLATFORM=windows relaxes the checks of the
# system's own message texts, which differ between Wine and Windows, to "not
# empty"; on POSIX they are checked word for word.
#
# The helpers are in lib.sh, the cases in the *_cases.sh scripts; this
# script sources them all, then lists the cases or runs one.
set -euo pipefail

readonly e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$e2e_dir/lib.sh"
# shellcheck source=basic_cases.sh
source "$e2e_dir/basic_cases.sh"
# shellcheck source=crash_cases.sh
source "$e2e_dir/crash_cases.sh"
# shellcheck source=error_cases.sh
source "$e2e_dir/error_cases.sh"
# shellcheck source=trust_cases.sh
source "$e2e_dir/trust_cases.sh"
# shellcheck source=windows_cases.sh
source "$e2e_dir/windows_cases.sh"
# shellcheck source=between_steps_cases.sh
source "$e2e_dir/between_steps_cases.sh"
# shellcheck source=pointer_cases.sh
source "$e2e_dir/pointer_cases.sh"
# shellcheck source=liveness_cases.sh
source "$e2e_dir/liveness_cases.sh"
# shellcheck source=writers_cases.sh
source "$e2e_dir/writers_cases.sh"

# A case marked "# runs alone" on the line before it times the program, or
# stops it at moments of its own run, or plants a journal where every case
# looks for one (the Wine prefix's %LOCALAPPDATA%): CTest runs it with no
# other beside it.
if [[ ${1:-} == --list ]]; then
  declare -F | sed -n 's/^declare -f case_//p'
  exit 0
fi
if [[ ${1:-} == --list-alone ]]; then
  awk '/^# runs alone$/ { alone = 1; next }
    /^case_[a-z0-9_]*\(\)/ { if (alone) { sub(/^case_/, ""); sub(/\(\).*/, ""); print } }
    { alone = 0 }' "$e2e_dir"/*.sh
  exit 0
fi

(($# >= 2)) || fail "usage: e2e.sh CASE PROGRAM [ARGUMENT...]"
readonly case_function=case_$1
shift
program=("$@")
declare -F "$case_function" >/dev/null || fail "no such case"
work=$(mktemp -d)
# Commands a case adds to undo what it set up outside its folder (a mount,
# a loop device), run however it ends. The case's status is the script's;
# Wine's server for the unprivileged user may still be writing its prefix
# for a moment after the last run.
at_exit=()
remove_work() {
  local status=$? command
  for command in "${at_exit[@]}"; do
    eval "$command" || true
  done
  if [[ -n ${unprivileged_wine:-} ]]; then
    "${unprivileged_wine[@]}" wineserver -k >/dev/null 2>&1 || true
  fi
  if [[ $status != 0 && $status != 77 && -n ${HOSTSCLEAN_E2E_KEEP:-} ]]; then
    echo "kept the case's folder: $work" >&2
    exit "$status"
  fi
  rm -rf "$work" 2>/dev/null || { sleep 1 && rm -rf "$work"; } || true
  exit "$status"
}
trap remove_work EXIT
cd "$work"
# Journals that go to the user's state folder stay in the case's own folder.
export XDG_STATE_HOME=$work/state
"$case_function"
echo "passed"
