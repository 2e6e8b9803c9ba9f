# Helpers the end-to-end cases share: the program's texts, running it
# (as this user or another, under strace), and checking the file, its
# journals and the entry. Sourced by e2e.sh before the case scripts.

readonly fatal_text='host dosyasi okunamadi. c:\Windows\System32\Drivers\etc\hosts olmasi gereken dosyanın yolunu kontrol edin. : '
readonly success_text=$'\n\n host dosyasindan www.lumvara.com engelleme yonlendirmesi kaldirildi. \n https://www.lumvara.com adresine tekrar girip Lumvaraya baglanmayi deneyiniz.\n'
readonly usage_text='Usage: hostsclean [-file PATH]

  -file PATH
        Path to hosts file (default "c:\Windows\System32\Drivers\etc\hosts")
'
readonly blocked_hosts=$'# hosts file\r\n# see the comments below\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n::1 localhost\r\n'
readonly unblocked_hosts=$'# hosts file\n127.0.0.1 localhost\n::1 localhost\n'
# A zone far from UTC, so that a prefix in UTC instead of local time shows.
export TZ=Asia/Kolkata

# The stop over a journal whose run is alive, without its first part (the
# pid and the file) and the journal's path between them.
readonly another_run_way_out='; run hostsclean again once it has ended (if no hostsclean run is running, restart the computer and run hostsclean again)'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Says why a case cannot run on this machine or build; CTest counts it as
# skipped, not passed.
cannot_run() {
  echo "NOT RUN: $*" >&2
  exit 77
}

# Runs COMMAND...; leaves its exit status in $status, its streams in out, err,
# and the seconds it ran between in $run_window.
run_command() {
  local started
  started=$(date +%s)
  set +e
  "$@" >out 2>err </dev/null
  status=$?
  set -e
  run_window=("$started" "$(date +%s)")
}

# Runs the program with ARGUMENT...
run() {
  run_command "${program[@]}" "$@"
}

# As run, but as a user whom permission bits stop even where this is root,
# in an environment changed by the env(1) arguments in unprivileged_env.
unprivileged_env=()
run_unprivileged() {
  if [[ $(id -u) != 0 ]]; then
    run "$@"
    return
  fi
  mkdir -p home bin && chown 65534:65534 home && chmod 755 . bin
  # A copy of the program, which that user can reach wherever the build is.
  local binary=${program[-1]}
  cp "$binary" "bin/${binary##*/}"
  local command=("${program[@]:0:${#program[@]}-1}" "$PWD/bin/${binary##*/}")
  unprivileged_wine=(setpriv --reuid=65534 --regid=65534 --clear-groups --
    env HOME="$PWD/home" WINEPREFIX="$PWD/home/wineprefix")
  local unprivileged=("${unprivileged_wine[@]}" env "${unprivileged_env[@]}" "${command[@]}")
  # A first run sets up what that user needs (Wine makes its prefix) and
  # leaves its chatter out of the checked run.
  "${unprivileged[@]}" -h >/dev/null 2>&1 </dev/null ||
    fail "could not run as an unprivileged user: $("${unprivileged[@]}" -h 2>&1 </dev/null)"
  run_command "${unprivileged[@]}" "$@"
  [[ $status != 126 && $status != 127 ]] || fail "could not run as an unprivileged user: $(cat err)"
}

# Reads FILE into the variable named VAR, trailing line feeds and all.
read_bytes() {
  local -n into=$1
  into=$(cat "$2" && printf x)
  into=${into%x}
}

expect_status() {
  [[ $status == "$1" ]] || fail "exit status $status, expected $1; stderr: $(cat err)"
}

expect_bytes() {
  local actual
  read_bytes actual "$1"
  [[ $actual == "$2" ]] || fail "$1 holds $(printf '%q' "$actual"), expected $(printf '%q' "$2")"
}

expect_no_output() {
  [[ ! -s out ]] || fail "standard output not empty: $(cat out)"
}

# Standard error must be exactly one entry: the local date and time of the run
# and the message BEFORE, or BEFORE SYSTEM_TEXT AFTER where the middle is the
# system's own text (on Windows any non-empty text).
expect_entry() {
  local entry stamp when rest
  read_bytes entry err
  [[ $entry =~ ^([0-9]{4})/([0-9]{2})/([0-9]{2})\ ([0-9]{2}:[0-9]{2}:[0-9]{2})\  ]] ||
    fail "no date-and-time prefix: $(printf '%q' "$entry")"
  stamp=${BASH_REMATCH[0]}
  when=$(date -d "${BASH_REMATCH[1]}-${BASH_REMATCH[2]}-${BASH_REMATCH[3]} ${BASH_REMATCH[4]}" +%s)
  # time(2) reads the kernel's coarse clock, which may still be in the
  # second before the one date(1) read as the run began.
  ((when >= run_window[0] - 1 && when <= run_window[1])) ||
    fail "prefix $stamp is not the local time of the run"
  rest=${entry#"$stamp"}
  if (($# == 1)); then
    [[ $rest == "$1" ]] || fail "entry $(printf '%q' "$entry"), expected the message $(printf '%q' "$1")"
  else
    [[ $rest == "$1"?*"$3" ]] || fail "entry $(printf '%q' "$entry") is not $(printf '%q' "$1")...$(printf '%q' "$3")"
    rest=${rest#"$1"}
    rest=${rest%"$3"}
    [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows || $rest == "$2" ]] ||
      fail "system text $(printf '%q' "$rest"), expected $(printf '%q' "$2")"
  fi
  expect_no_output
}

# Every journal a run may have left: beside the file, or in the user's state
# folder (XDG_STATE_HOME here; under Wine, %LOCALAPPDATA% in the prefix). Not
# the prefix's %TEMP% (outside %LOCALAPPDATA% in Wine 8, inside it on
# Windows): the Windows unit tests, which CTest runs beside the cases, write
# journals of their own there.
journals() {
  find . "${XDG_STATE_HOME:-/nonexistent}" \
    "${WINEPREFIX:-/nonexistent}"/drive_c/users/*/AppData/Local \
    -path '*/AppData/Local/Temp' -prune -o -type f -name '*.hostsclean-journal' -print \
    2>/dev/null || true
}

expect_no_journal() {
  local left
  left=$(journals)
  [[ -z $left ]] || fail "journal left behind: $left"
}

needs_strace() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || cannot_run "strace stops the POSIX build only"
  command -v strace >/dev/null || cannot_run "no strace on this machine"
  # LeakSanitizer cannot run under ptrace; the other checks still do.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
}

# A block list of about SIZE bytes whose rewrite takes several writes.
make_block_list() {
  python3 - "$1" "$2" <<'PYTHON'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
lines, total, i = ["# block list\r\n127.0.0.1 localhost\r\n"], 0, 0
while total < size:
    line = f"0.0.0.0 host{i}.example.{'com' if i % 3 == 0 else 'net'}" + ("\r\n" if i % 2 else "\n")
    lines.append(line)
    total += len(line)
    i += 1
open(path, "w", newline="").write("".join(lines))
PYTHON
}

# What a clean run makes of FILE: its lines without "com", ended by a line feed.
expected_text() {
  LC_ALL=C grep -avF com "$1" | sed 's/\r$//' || true
}

# Sets FILE's write time an hour ahead of the clock. A run takes such times
# for ones that cannot tell a change since its read (as on a coarse clock),
# and compares the file's bytes at each step, however long the machine takes
# between the file's last change and the read: every run of a sweep makes
# the same calls, those compares among them, loaded or not.
stamp_ahead() {
  touch -d '+1 hour' "$1"
}

# The system calls of a clean run of PROGRAM... on a copy of FILE, from the
# first open of the file (with --from-read, from the first read of its text)
# to the exit, each as "NAME J ON": the J-th call of that name in the whole
# run, ON "file" where its first argument is a descriptor open on the file,
# else "-".
calls_to_stop_at() {
  local from=open
  [[ $1 != --from-read ]] || { from='read' && shift; }
  local file=$1
  shift
  cp "$file" traced
  stamp_ahead traced
  strace -qq -o trace "$@" -file traced >/dev/null 2>&1 </dev/null || true
  awk -v file="\"traced\"" -v from="$from" '
    { name = $1; sub(/\(.*/, "", name); seen[name]++
      descriptor = $0; sub(/^[a-z0-9_]+\(/, "", descriptor); sub(/[,)].*/, "", descriptor)
      result = $0; sub(/.*\) += /, "", result); sub(/ .*/, "", result) }
    name == "openat" && index($0, file) && result ~ /^[0-9]+$/ { on_file[result] = 1 }
    !started && from == "open" && name == "openat" && index($0, file) { started = 1 }
    !started && from == "read" && name == "read" && (descriptor in on_file) { started = 1 }
    started && name != "+++" && name != "---" {
      print name, seen[name], (descriptor in on_file) && name != "openat" ? "file" : "-" }
    name == "close" && (descriptor in on_file) { delete on_file[descriptor] }' trace
}

needs_root_and_posix() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || cannot_run "a POSIX case (owners and modes)"
  [[ $(id -u) == 0 ]] || cannot_run "needs root, to plant files as another user"
}

# Stops a run on -file SPELLING as it is about to cut the file, so that the
# file holds the new text followed by the rest of the former one and a whole
# journal holds the former text.
stop_before_the_cut() {
  local spelling=$1
  shift
  run_command "$@" strace -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL \
    "${program[@]}" -file "$spelling"
  [[ $status == 137 ]] || fail "the run was not stopped before its cut: status $status, $(cat err)"
}

# The path Wine's programs see for a POSIX one. winepath has been seen to
# give nothing on a loaded machine, which ended a case with no word of why;
# it is asked again, and a case that still gets nothing says so.
windows_path() {
  local path try
  for try in 1 2 3; do
    path=$("${program[0]}path" -w "$1" 2>/dev/null) && [[ -n $path ]] && {
      printf '%s\n' "$path"
      return
    }
    sleep "$try"
  done
  fail "winepath gave no Windows path for $1"
}

# The file is FORMER's text or NEW's, or torn while a whole journal holds
# FORMER's text.
expect_former_new_or_journaled() {
  local file=$1 former=$2 new=$3 where=$4 journal
  cmp -s "$file" "$former" && return
  cmp -s "$file" "$new" && return
  for journal in $(journals); do
    cmp -s <(tail -c "$(stat -c %s "$former")" "$journal") "$former" && return
  done
  fail "$where: the file is torn and no journal holds its former text"
}

needs_wine() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]] || cannot_run "a Windows case, under Wine"
}
