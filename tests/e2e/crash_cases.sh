# Cases for runs that stop part-way, run side by side, or find their file
# changed under them. Sourced by e2e.sh, whose helpers they use.

# What each named file is (a link too, as a link) and holds, and the names
# in the folder but the run's own streams: to tell whether anything was
# touched or made.
fingerprint() {
  ls -A | grep -vx -e out -e err -e status
  local file
  for file; do
    if [[ -L $file || -e $file ]]; then
      stat -c '%n %F %i %s %Y' "$file" && readlink "$file" || true
      [[ ! -e $file ]] || md5sum <"$file"
    else
      echo "$file: gone"
    fi
  done
}

stop_at_every_point() {
  local input=$1 signal=$2 name when points=0 completed=0
  expected_text "$input" >new
  while read -r name when _; do
    cp "$input" hosts
    stamp_ahead hosts
    rm -rf "$XDG_STATE_HOME"
    run_command strace -qq -o /dev/null -e trace="$name" \
      -e inject="$name:signal=$signal:when=$when" "${program[@]}" -file hosts
    local where="stopped with SIG$signal at $name #$when"
    case $signal in
      KILL)
        [[ $status == 137 ]] || fail "$where: exit status $status"
        expect_former_new_or_journaled hosts "$input" new "$where"
        ;;
      *)
        # Held off from the journal to the commit; acting as usual outside.
        if [[ $status == 0 ]]; then
          expect_entry "$success_text"
          cmp -s hosts new || fail "$where: the run went on but the file is not its new text"
          completed=$((completed + 1))
        else
          [[ $status == $((128 + $(kill -l "$signal"))) ]] || fail "$where: exit status $status"
          cmp -s hosts "$input" || cmp -s hosts new || fail "$where: the file was left torn"
        fi
        expect_no_journal
        ;;
    esac
    run -file hosts
    expect_status 0
    expect_entry "$success_text"
    cmp -s hosts new || fail "$where: the next run did not leave the new text"
    expect_no_journal
    points=$((points + 1))
  done < <(calls_to_stop_at "$input" "${program[@]}")
  ((points > 10)) || fail "only $points stopping points"
  echo "SIG$signal: $points stopping points, all recovered ($completed held off until the run was done)"
}

# stop_at_every_point with each signal, side by side, each in a folder and
# a state folder of its own: a stopped run spends most of its time waiting
# on strace, not on the processor.
stop_at_every_point_with_each_signal() {
  local input=$1 signal failed=()
  local -A runs=()
  for signal in KILL INT TERM HUP; do
    mkdir "$signal"
    (cd "$signal" && export XDG_STATE_HOME=$PWD/state &&
      stop_at_every_point "../$input" "$signal") >"$signal.log" 2>&1 &
    runs[$signal]=$!
  done
  for signal in KILL INT TERM HUP; do
    wait "${runs[$signal]}" || failed+=("$signal")
    grep -v ' Killed ' "$signal.log" || true
  done
  ((${#failed[@]} == 0)) || fail "the sweep failed with SIG${failed[*]}"
}

case_stop_at_every_point_small_crlf_file() {
  needs_strace
  printf '%s' "$blocked_hosts" >input
  stop_at_every_point_with_each_signal input
}

case_stop_at_every_point_5mib_block_list() {
  needs_strace
  make_block_list $((5 << 20)) input
  stop_at_every_point_with_each_signal input
}

# The open for the rewrite is held back while another program changes the
# file; the run must leave that program's work exactly as it made it.
# runs alone
case_file_changed_between_read_and_rewrite() {
  needs_strace
  local change when
  printf '%s' "$blocked_hosts" >hosts
  calls_to_stop_at hosts "${program[@]}" >/dev/null
  when=$(awk '/^openat\(/ { n++ } /^openat\(.*"traced", O_RDWR/ { print n; exit }' trace)
  for change in replaced appended edited_in_place_time_put_back deleted symlink_swapped \
    symlink_retargeted; do
    rm -rf ./* && printf '%s' "$blocked_hosts" >target
    if [[ $change == symlink_retargeted ]]; then
      ln -s target hosts
    else
      cp target hosts
    fi
    started=$(date +%s)
    strace -qq -o /dev/null -e trace=openat -e inject="openat:delay_enter=1000000:when=$when" \
      "${program[@]}" -file hosts >out 2>err </dev/null &
    local runner=$!
    sleep 0.5
    case $change in
      replaced) printf '10.0.0.1 theirs\n' >new && mv new hosts ;;
      appended) printf '10.0.0.2 appended\n' >>hosts ;;
      # 127.0.0.1 becomes 127.0.0.9, and the write time is put back (as cp -p,
      # rsync -t and touch -r do): only the change time tells.
      edited_in_place_time_put_back)
        touch -r hosts stamp
        printf 9 | dd of=hosts bs=1 seek=48 conv=notrunc status=none
        touch -r stamp hosts
        ;;
      deleted) rm hosts ;;
      symlink_swapped) printf 'other\n' >other && ln -s other link && mv -T link hosts ;;
      symlink_retargeted) printf 'other\n' >other && ln -sfn other hosts ;;
    esac
    local before
    before=$(fingerprint hosts other target)
    set +e
    wait "$runner"
    status=$?
    set -e
    run_window=("$started" "$(date +%s)")
    expect_status 1
    expect_entry "${fatal_text}hosts: the file changed while it was being cleaned; it was left as it is"$'\n'
    [[ $(fingerprint hosts other target) == "$before" ]] ||
      fail "$change: the other party's files were touched"
    expect_no_journal
  done
}

# A run killed as it is about to flush the file leaves its new text in the
# cache alone; the next run finds the file whole and must flush it before
# it removes the journal, or a power cut then could leave it torn without
# one.
case_a_file_found_whole_is_flushed_before_its_journal_goes() {
  needs_strace
  make_block_list $((256 << 10)) input
  local when
  when=$(calls_to_stop_at input "${program[@]}" | awk '$1 == "fsync" && $3 == "file" { print $2; exit }')
  [[ -n $when ]] || fail "the run never flushes the file"
  cp input hosts
  run_command strace -qq -o /dev/null -e trace=fsync -e inject="fsync:signal=KILL:when=$when" \
    "${program[@]}" -file hosts
  [[ $status == 137 ]] || fail "the run was not stopped at the file's flush: status $status"
  [[ -f hosts.hostsclean-journal ]] || fail "no journal after the stop"
  expected_text input >new
  cmp -s hosts new || fail "the stopped run had not written its new text"
  run_command strace -qq -o settling -y -e trace=fsync,unlink,unlinkat "${program[@]}" -file hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s hosts new || fail "the next run did not leave the new text"
  expect_no_journal
  awk -v file="$(pwd -P)/hosts>" -v journal="hosts.hostsclean-journal" '
    /^fsync\(/ && index($0, file) { flushed = 1 }
    /^unlink/ && index($0, journal) { removed = 1; if (!flushed) exit 1 }
    END { if (!removed) exit 2 }' settling ||
    fail "the journal went before the file was flushed: $(cat settling)"
}

case_failed_cut_reports_the_former_text_back() {
  needs_strace
  printf '%s' "$blocked_hosts" >hosts
  run_command strace -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:error=EIO \
    "${program[@]}" -file hosts
  expect_status 1
  expect_entry "${fatal_text}truncate hosts: Input/output error"$'\n'
  expect_bytes hosts "$blocked_hosts"
  expect_no_journal
}

case_failed_write_and_failed_restore_write_report_what_the_file_holds() {
  needs_strace
  printf '%s' "$blocked_hosts" >hosts
  # The journal's two writes go through; every write of the file fails,
  # without writing anything, so the file still holds its former text.
  run_command strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=ENOSPC:when=3+ \
    "${program[@]}" -file hosts
  expect_status 1
  expect_entry "${fatal_text}write hosts: No space left on device"$'\n'
  expect_bytes hosts "$blocked_hosts"
  expect_no_journal
}

# A size limit (ulimit -f) below the journal's size, the file larger than
# it: the journal's write fails with EFBIG in each place, which the run
# reports, leaving the file as it was and no partial journal behind; the
# next run without the limit cleans the file.
case_a_size_limit_below_the_journals_size() {
  needs_strace
  make_block_list $((256 << 10)) hosts
  cp hosts input
  expected_text input >new
  local saved=("${program[@]}") state_partial
  # The strace there names the partial in the state folder, whose name
  # holds a hash of the file's path.
  program=(bash -c 'ulimit -f 128 && exec "$@"' _ strace -qq -o created -e trace=openat
    "${saved[@]}")
  run -file hosts
  program=("${saved[@]}")
  expect_status 1
  state_partial=$(sed -n 's/^openat(AT_FDCWD, "\([^"]*\.hostsclean-partial\)", O_WRONLY|O_CREAT.*/\1/p' created |
    grep -F "$XDG_STATE_HOME/" || true)
  expect_entry "${fatal_text}no place would keep the former text for the rewrite: write $(pwd -P)/hosts.hostsclean-partial: File too large; write $state_partial: File too large"$'\n'
  cmp -s hosts input || fail "the file was touched"
  [[ -z $(find . "$XDG_STATE_HOME" -name '*.hostsclean-*') ]] ||
    fail "left behind: $(find . "$XDG_STATE_HOME" -name '*.hostsclean-*')"
  run -file hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s hosts new || fail "without the limit, the next run did not clean the file"
  expect_no_journal
}

# A run stopped once its journal is whole, before the file's first byte or
# before its cut, and the file then saved by an editor that renames a new
# file over it (sed -i): the next run names the journal as one of an
# earlier file at this path, and the way out, touching neither; removing
# the journal, as it says, lets the run after it clean the file as it is.
case_file_renamed_over_after_a_stop() {
  needs_strace
  printf '%s' "$blocked_hosts" >input
  local journal stop when before
  journal=$(pwd -P)/hosts.hostsclean-journal
  when=$(calls_to_stop_at input "${program[@]}" | awk '$1 == "pwrite64" && $3 == "file" { print $2; exit }')
  [[ -n $when ]] || fail "the run never writes the file"
  for stop in first_byte cut; do
    cp input hosts
    if [[ $stop == cut ]]; then
      stop_before_the_cut hosts
    else
      run_command strace -qq -o /dev/null -e trace=pwrite64 -e inject="pwrite64:signal=KILL:when=$when" \
        "${program[@]}" -file hosts
      [[ $status == 137 ]] || fail "$stop: the run was not stopped: status $status, $(cat err)"
      cmp -s hosts input || fail "$stop: the file was written before the stop"
    fi
    [[ -f $journal ]] || fail "$stop: no journal after the stop"
    sed -i 's/^127\.0\.0\.1 localhost/127.0.0.1 localhost mine/' hosts
    cp hosts edited && cp "$journal" journal-before
    before=$(fingerprint hosts)
    run -file hosts
    expect_status 1
    expect_entry "${fatal_text}$journal is the journal of an earlier file at this path, which has been replaced since; its former text is its last $(stat -c %s input) bytes; remove it to keep the file as it is now; neither it nor hosts was touched"$'\n'
    [[ $(fingerprint hosts) == "$before" ]] || fail "$stop: the file was touched"
    cmp -s "$journal" journal-before || fail "$stop: the journal was touched"
    cmp -s <(tail -c "$(stat -c %s input)" "$journal") input ||
      fail "$stop: the journal's last bytes are not the former text"
    rm "$journal"
    run -file hosts
    expect_status 0
    expect_entry "$success_text"
    expected_text edited >expected
    cmp -s hosts expected || fail "$stop: once the journal was removed, the file was not cleaned as it was"
    expect_no_journal
  done
}

# Each kind of journal a run can find, made by hand, beside the file; where
# the run refuses one, removing the journal, as its entry says, is the way
# out.
case_recovery_settles_each_kind_of_journal() {
  local folder kind file_before path journal named windows=()
  printf '%s' "$blocked_hosts" >former
  printf '%s' "$unblocked_hosts" >new
  for folder in . dosyanın; do
    mkdir -p "$folder"
    path=hosts
    [[ $folder == . ]] || path=$folder/hosts
    journal=$(pwd -P)/$path.hostsclean-journal
    named=$journal
    [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || named=$(windows_path "$journal")
    for kind in torn damaged changed gone; do
      rm -f "$path" "$journal"
      case $kind in
        torn) { head -c 20 new && tail -c +21 former; } >"$path" ;;
        damaged) cp former "$path" ;;
        changed) { cat former && printf '1.2.3.4 mine\r\n'; } >"$path" ;;
        gone) ;;
      esac
      [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || windows=("${named%.hostsclean-journal}")
      python3 "$e2e_dir/make_journal.py" former "$path" "${windows[@]}" >"$journal"
      # Line ends changed after the stop, as an editor or a sync tool might.
      [[ $kind != damaged ]] || sed -i 's/\r$//' "$journal"
      cp "$journal" journal-before
      [[ $kind == gone ]] || cp "$path" file-before
      file_before=$(fingerprint "$path")
      LC_ALL=C.UTF-8 run -file "$path"
      case $kind in
        torn)
          expect_status 0
          expect_entry "$success_text"
          expect_bytes "$path" "$unblocked_hosts"
          [[ ! -e $journal ]] || fail "$kind: the journal is left in $folder"
          continue
          ;;
        damaged)
          expect_entry "${fatal_text}$named is damaged: it is not a whole journal; remove it to keep the file as it is now; neither it nor $path was touched"$'\n'
          ;;
        *)
          expect_entry "${fatal_text}$path changed after an interrupted rewrite, and may hold parts of its former and its new text; its former text is the last $(stat -c %s former) bytes of $named; remove $named to keep the file as it is now"$'\n'
          ;;
      esac
      expect_status 1
      [[ $(fingerprint "$path") == "$file_before" ]] || fail "$kind: the file was touched"
      cmp -s journal-before "$journal" || fail "$kind: the journal was touched"
      [[ $kind != gone ]] || continue
      rm "$journal"
      LC_ALL=C.UTF-8 run -file "$path"
      expect_status 0
      expected_text file-before >expected
      cmp -s "$path" expected || fail "$kind: once the journal was removed, the file was not cleaned as it was"
    done
  done
}

# Users give themselves the right to write the file but not its folder: the
# journal goes to their state folder and nothing is left anywhere. An
# elevated run (every run under Wine) keeps no journal where programs without
# elevation could change it, so it stops before it touches the file.
case_journal_goes_to_the_state_folder_when_the_folder_refuses_it() {
  mkdir etc
  printf '%s' "$blocked_hosts" >etc/hosts
  chmod 666 etc/hosts
  chmod 755 etc
  export XDG_STATE_HOME=$PWD/home/state
  run_unprivileged -file etc/hosts
  if [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
    expect_status 1
    expect_entry "${fatal_text}no place would keep the former text for the rewrite: create " \
      'etc\hosts.hostsclean-partial: Access denied.; C:\users\...\hostsclean' \
      ': not trusted by this run'$'\n'
    expect_bytes etc/hosts "$blocked_hosts"
  else
    expect_status 0
    expect_entry "$success_text"
    expect_bytes etc/hosts "$unblocked_hosts"
  fi
  [[ $(ls etc) == hosts ]] || fail "left beside the file: $(ls etc)"
  expect_no_journal
}

# 100 rounds natively, 10 under Wine, whose every start takes a good part of
# a second.
# runs alone
case_two_runs_at_once_leave_the_new_text() {
  local input=${HOSTSCLEAN_SAMPLES:-/nonexistent}/stevenblack-unified.hosts round rounds=100
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || rounds=10
  [[ -f $input ]] || { make_block_list $((4 << 20)) list && input=list; }
  expected_text "$input" >new
  for round in $(seq "$rounds"); do
    cp "$input" hosts
    "${program[@]}" -file hosts >/dev/null 2>err1 </dev/null &
    local first=$!
    sleep "0.00$((round % 10))"
    set +e
    "${program[@]}" -file hosts >/dev/null 2>err2 </dev/null
    local second=$?
    wait "$first"
    local first_status=$?
    set -e
    for outcome in "$first_status err1" "$second err2"; do
      read -r status stream <<<"$outcome"
      cp "$stream" err
      run_window=("$(($(date +%s) - 60))" "$(date +%s)")
      expect_status 0
      expect_entry "$success_text"
    done
    cmp -s hosts new || fail "round $round: the file is not the new text"
    [[ $(ls | grep -c hostsclean-journal) == 0 ]] || fail "round $round: a journal is left"
  done
}

# One run held between its writes and its cut; a second run in the meantime
# must wait for it, then find the new text whole.
# runs alone
case_second_run_waits_for_a_run_held_before_its_cut() {
  needs_strace
  make_block_list $((4 << 20)) input
  expected_text input >new
  cp input hosts
  strace -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:delay_enter=1500000 \
    "${program[@]}" -file hosts >/dev/null 2>err1 </dev/null &
  local first=$!
  sleep 0.5
  run_command strace -qq -o waited -e trace=flock "${program[@]}" -file hosts
  expect_status 0
  expect_entry "$success_text"
  grep -Eq 'LOCK_NB\) += -1 EAGAIN' waited || fail "the second run did not wait for the lock"
  wait "$first" || fail "the held run failed: $(cat err1)"
  cmp -s hosts new || fail "the file is not the new text"
  expect_no_journal
}

# Starts a run on hosts in the background, in $runner, and returns once its
# journal is there: the moment the rewrite of the file begins.
start_until_journaled() {
  "${program[@]}" -file hosts >/dev/null 2>&1 </dev/null &
  runner=$!
  until [[ -e hosts.hostsclean-journal ]]; do
    kill -0 "$runner" 2>/dev/null || fail "the run ended before its journal was seen"
  done
}

# Wine's server may close a killed run's handle on its journal a moment
# after the run's process is gone, on a loaded machine after the next run
# has settled the file: that run then cuts the journal to its header and
# leaves it, with its success entry, and the run after removes it. Counts
# such journals in committed; any other fails.
committed=0
left_committed() {
  local journal
  for journal in $(journals); do
    (($(stat -c %s "$journal") < $(stat -c %s input))) ||
      fail "killed at $moment/21: a whole journal was left after a good run: $journal"
    committed=$((committed + 1))
    run -file hosts
    expect_status 0
    cmp -s hosts new || fail "killed at $moment/21: the run after a committed journal changed the file"
  done
}

# Kills hostsclean.exe at 20 moments of a 200 MiB rewrite, placed from the
# rewrite's own time (from the journal's appearance to its removal, Wine's
# start left out); enough of them must land mid-rewrite, leaving a journal.
# runs alone
case_stop_a_200mib_rewrite_at_20_moments_under_wine() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]] || cannot_run "a Windows case (kill -9 of hostsclean.exe)"
  make_block_list $((200 << 20)) input
  expected_text input >new
  cp input hosts
  local started span moment runner landed=0
  start_until_journaled
  started=$(date +%s%N)
  while [[ -e hosts.hostsclean-journal ]]; do :; done
  span=$((($(date +%s%N) - started) / 1000000))
  wait "$runner" || fail "the timed run failed"
  for moment in $(seq 20); do
    cp input hosts
    start_until_journaled
    sleep "$(awk -v ms=$((span * moment / 21)) 'BEGIN { printf "%.3f", ms / 1000 }')"
    kill -9 "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
    expect_former_new_or_journaled hosts input new "killed at $moment/21 of ${span} ms"
    [[ -z $(journals) ]] || landed=$((landed + 1))
    run -file hosts
    expect_status 0
    cmp -s hosts new || fail "killed at $moment/21: the next run did not leave the new text"
    left_committed
    expect_no_journal
  done
  ((landed >= 5)) || fail "only $landed of 20 kills landed mid-rewrite (${span} ms)"
  echo "20 stopping points over ${span} ms of rewrite, $landed of them mid-rewrite, all recovered" \
    "($committed left a journal cut to its header, removed by the run after)"
}

# Under Wine a tmux pane is a console: Ctrl+C typed there reaches the console
# handler. Inside the held window (from the journal's creation) the run
# finishes with its success entry; before it, the run may end, leaving the
# former or the new text and nothing else.
# runs alone
case_ctrl_c_on_a_console_under_wine() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]] || cannot_run "a Windows case (the console handler)"
  command -v tmux >/dev/null || cannot_run "no tmux on this machine"
  make_block_list $((60 << 20)) input
  expected_text input >new
  local session=hostsclean-$$ moment command status
  # A server of the case's own: another user of the machine's default one
  # may end it under the case.
  local tmux=(tmux -S "$PWD/tmux-socket")
  at_exit+=("tmux -S $(printf %q "$PWD/tmux-socket") kill-server 2>/dev/null")
  printf -v command '%q ' "${program[@]}" -file hosts
  for moment in held held held early; do
    cp input hosts
    rm -f status
    started=$(date +%s)
    "${tmux[@]}" new-session -d -s "$session" -x 200 -y 50 \
      "cd $(printf %q "$PWD") && $command 2>err; echo \$? >status"
    if [[ $moment == held ]]; then
      until [[ -e hosts.hostsclean-journal || -e status ]] ||
        ! "${tmux[@]}" has-session -t "$session" 2>/dev/null; do :; done
    else
      sleep 0.05
    fi
    "${tmux[@]}" send-keys -t "$session" C-c
    # A Ctrl+C that comes before Wine's handler ends the pane's shell with
    # the program, and no status is written: the session's end says so.
    local deadline=$((SECONDS + 300))
    until [[ -s status ]] || ! "${tmux[@]}" has-session -t "$session" 2>/dev/null; do
      ((SECONDS < deadline)) || fail "Ctrl+C $moment: no status after 300 s"
      sleep 0.05
    done
    "${tmux[@]}" kill-session -t "$session" 2>/dev/null || true
    status=$(cat status 2>/dev/null) || status=
    run_window=("$started" "$(date +%s)")
    if [[ $moment == held ]]; then
      [[ -n $status ]] || fail "Ctrl+C in the held window ended the run's shell"
      expect_status 0
      expect_entry "$success_text"
      cmp -s hosts new || fail "Ctrl+C in the held window: the file is not the new text"
    else
      cmp -s hosts input || cmp -s hosts new || fail "Ctrl+C before the window: the file is torn"
    fi
    expect_no_journal
  done
}
