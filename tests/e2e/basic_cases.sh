# Cases for one run on its own: what it makes of the file, its options, and
# the errors it reports. Sourced by e2e.sh, whose helpers (lib.sh) they use.

# The file is rewritten in place: the same inode, mode and owner (another
# user's, where this is root), whatever the text. With no "com" line only the
# line ends change; an empty file stays empty.
case_success_rewrites_in_place_keeping_inode_mode_and_owner() {
  local inputs=("$blocked_hosts" $'a\r\nb\nc\r' '') outputs=("$unblocked_hosts" $'a\nb\nc\n' '')
  local i before
  for i in "${!inputs[@]}"; do
    rm -f hosts
    printf '%s' "${inputs[i]}" >hosts
    chmod 640 hosts
    [[ $(id -u) != 0 ]] || chown 65534:65534 hosts
    before=$(stat -c '%i %a %u %g' hosts)
    run -file hosts
    expect_status 0
    expect_entry "$success_text"
    expect_bytes hosts "${outputs[i]}"
    [[ $(stat -c '%i %a %u %g' hosts) == "$before" ]] ||
      fail "inode, mode or owner changed: $before, now $(stat -c '%i %a %u %g' hosts)"
  done
}

case_missing_file_is_reported_not_created() {
  run -file missing
  expect_status 0
  expect_entry 'Error reading hosts: open missing: ' 'No such file or directory' $'\n'
  [[ ! -e missing ]] || fail "the missing file was created"
}

# A folder is no file; a FIFO or a device would block the open or the read,
# or never end it.
# runs alone
case_files_that_are_not_files_end_at_once() {
  local path paths limit=1 started elapsed
  mkdir folder
  if [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
    paths=(folder NUL COM1 AUX CON)
    limit=5 # Wine's own start takes a good part of a second
  else
    mkfifo fifo
    paths=(folder fifo /dev/zero /dev/null)
  fi
  for path in "${paths[@]}"; do
    started=$(date +%s%N)
    run_command timeout 20 "${program[@]}" -file "$path"
    elapsed=$((($(date +%s%N) - started) / 1000000))
    expect_status 0
    expect_entry 'Error reading hosts: ' "read $path: not a regular file" $'\n'
    ((elapsed < limit * 1000)) || fail "$path took $elapsed ms"
  done
}

# Standard error a pipe whose reader has gone: the write fails quietly and
# the run's own status stands.
case_closed_standard_error_keeps_the_exit_status() {
  printf '%s' "$blocked_hosts" >hosts
  {
    sleep 0.3
    "${program[@]}" -file hosts 2>&1 >/dev/null </dev/null && echo 0 >status || echo $? >status
  } | true
  expect_bytes status $'0\n'
  expect_bytes hosts "$unblocked_hosts"
}

case_unwritable_file_is_fatal_and_unchanged() {
  printf '%s' "$blocked_hosts" >hosts
  chmod 444 hosts
  run_unprivileged -file hosts
  expect_status 1
  expect_entry "${fatal_text}open hosts: " 'Permission denied' $'\n'
  expect_bytes hosts "$blocked_hosts"
  [[ $(ls | grep -c hostsclean) == 0 ]] || fail "left behind: $(ls)"
  expect_no_journal
}

case_overlong_line_is_fatal_and_unchanged() {
  { printf '0.0.0.0 www.lumvara.com\r\n' && head -c 65536 /dev/zero | tr '\0' x && printf '\r\nz\r\n'; } >hosts
  cp hosts before
  run -file hosts
  expect_status 1
  expect_entry "${fatal_text}hosts: line 2 is longer than 65535 bytes"$'\n'
  cmp -s hosts before || fail "the file changed"
}

# On a console the entry is Unicode text whatever the code page: the one
# letter outside ASCII, in the fatal text, must show as itself.
case_console_shows_dotless_i() {
  { printf 'x\n' && head -c 65536 /dev/zero | tr '\0' x; } >hosts
  local command shown
  printf -v command '%q ' "${program[@]}" -file hosts
  LANG=C.UTF-8 script -qc "stty cols 250; $command" /dev/null </dev/null >screen 2>&1 ||
    fail "script could not run the program on a terminal"
  # Strip the terminal's control sequences and line wrapping.
  shown=$(sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' screen | tr -d '\r\n')
  [[ $shown == *"dosyanın yolunu kontrol edin. : hosts: line 2 is longer"* ]] ||
    fail "the terminal showed $(printf '%q' "$shown")"
}

case_unreadable_file_is_reported() {
  printf '%s' "$blocked_hosts" >hosts
  chmod 000 hosts
  run_unprivileged -file hosts
  expect_status 0
  expect_entry 'Error reading hosts: open hosts: ' 'Permission denied' $'\n'
  chmod 644 hosts
  expect_bytes hosts "$blocked_hosts"
}

case_file_larger_than_memory_is_reported() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] ||
    cannot_run "Wine needs more address space than the limit this case sets"
  [[ -z ${HOSTSCLEAN_E2E_SANITIZED:-} ]] ||
    cannot_run "the sanitizers need more address space than the limit this case sets"
  truncate -s 3G hosts
  program=(bash -c 'ulimit -v 1048576 && exec "$@"' _ "${program[@]}")
  run -file hosts
  expect_status 0
  expect_entry $'Error reading hosts: read hosts: not enough memory to hold the file\n'
}

# A full disk in a small tmpfs: the rewrite of a file without any "com" line
# and with an unterminated last line needs one byte more than the file holds.
# The journal finds no room beside the file either and goes to the state
# folder; under Wine, whose runs are elevated, there is none, and the run
# stops before it touches the file. Natively the tmpfs is private to the run;
# Wine's server opens the files, so for Wine it is mounted where the server
# sees it.
case_full_disk_is_fatal_and_file_restored() {
  local reason fill='dd if=/dev/zero of=disk/filler bs=4096 2>/dev/null || true'
  { for _ in $(seq 127); do printf '%063d\n' 0; done && printf '%064d' 0; } >before
  mkdir disk
  started=$(date +%s)
  if [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
    reason=$(mount -t tmpfs -o size=256k tmpfs disk 2>&1) || cannot_run "no tmpfs mount here: $reason"
    trap 'umount "$work/disk"; rm -rf "$work"' EXIT
    cp before disk/hosts && eval "$fill"
    run -file 'disk\hosts'
    cp disk/hosts after
  else
    reason=$(unshare -m mount -t tmpfs -o size=64k tmpfs "$PWD" 2>&1) ||
      cannot_run "no private tmpfs on this machine (unshare -m, mount -t tmpfs): $reason"
    unshare -m bash -c '
      mount -t tmpfs -o size=256k tmpfs disk && cp before disk/hosts || exit 99
      '"$fill"'
      "$@" -file disk/hosts >out 2>err </dev/null
      echo $? >status
      cp disk/hosts after' _ "${program[@]}"
    status=$(cat status)
  fi
  run_window=("$started" "$(date +%s)")
  expect_status 1
  if [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
    expect_entry "${fatal_text}no place would keep the former text for the rewrite: write " \
      'disk\hosts.hostsclean-partial: No space left on device; C:\users\...\hostsclean' \
      ': not trusted by this run'$'\n'
  else
    expect_entry "${fatal_text}write disk/hosts: No space left on device"$'\n'
  fi
  cmp -s before after || fail "the file was not put back as it was"
  expect_no_journal
}

case_option_forms() {
  local form
  for form in '-file hosts' '-file=hosts' '--file hosts' '--file=hosts' '-file other -file hosts'; do
    printf '%s' "$blocked_hosts" >hosts
    # shellcheck disable=SC2086 # split into arguments on purpose
    run $form
    expect_status 0
    expect_entry "$success_text"
    expect_bytes hosts "$unblocked_hosts"
  done
}

case_default_path() {
  local default
  if [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
    default="${WINEPREFIX:?}/drive_c/windows/system32/drivers/etc/hosts"
    cp "$default" default-before
    trap 'cp default-before "$default"' RETURN
  else
    # On POSIX the Windows path is one relative file name.
    default='c:\Windows\System32\Drivers\etc\hosts'
  fi
  printf '%s' "$blocked_hosts" >"$default"
  run
  expect_status 0
  expect_entry "$success_text"
  expect_bytes "$default" "$unblocked_hosts"
}

case_usage_errors_touch_nothing() {
  local -A errors=(
    ['hosts']='unexpected argument: hosts'
    ['-x']='unknown option: -x'
    ['-file']='option needs a path: -file'
    ['-file=']='option needs a non-empty path: -file='
    ['--file']='option needs a path: --file'
  )
  local arguments
  printf '%s' "$blocked_hosts" >hosts
  for arguments in "${!errors[@]}"; do
    run "$arguments"
    expect_status 2
    expect_bytes err "hostsclean: ${errors[$arguments]}"$'\n'"$usage_text"
    expect_no_output
  done
  expect_bytes hosts "$blocked_hosts"
  [[ $(ls | sort | tr '\n' ' ') == 'err hosts out ' ]] || fail "files appeared: $(ls)"
}

case_help() {
  local form
  for form in -h -help --help; do
    run "$form"
    expect_status 0
    expect_bytes out "$usage_text"
    expect_bytes err ''
  done
}

# Runs the program on a copy of each FILE and compares the result with grep
# and sed.
expect_same_as_grep_and_sed() {
  local sample
  for sample; do
    cp "$sample" hosts
    run -file hosts
    expect_status 0
    LC_ALL=C grep -avF com "$sample" | sed 's/\r$//' >expected || true
    cmp -s hosts expected || fail "$(basename "$sample") differs from grep and sed"
  done
  echo "$# hosts files match grep and sed"
}

case_own_hosts_files_match_grep_and_sed() {
  expect_same_as_grep_and_sed "$e2e_dir"/../data/hosts/*.hosts
}

# The real block lists in $HOSTSCLEAN_SAMPLES, where that folder exists.
case_real_block_lists_match_grep_and_sed() {
  local samples=${HOSTSCLEAN_SAMPLES:-}
  [[ -d $samples ]] || cannot_run "no folder of real block lists (${samples:-HOSTSCLEAN_SAMPLES unset})"
  local lists=("$samples"/*.hosts)
  [[ -e ${lists[0]} ]] || fail "no *.hosts file in $samples"
  expect_same_as_grep_and_sed "${lists[@]}"
}
