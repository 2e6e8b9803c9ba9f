# Cases for what a run finds beside its file that someone else could have
# put there: journals planted by another user, reached by another spelling,
# changed after a stop, and names that hold no journal. Sourced by e2e.sh,
# whose helpers they use.

readonly nobody=65534
# A line that must never reach a file from a journal the run may not trust.
readonly planted_line=$'6.6.6.6 login.live.net\r\n'

# A journal whose former text is the current file plus the planted line: the
# file is then a mix of that text and its filtered one, which playback would
# take for a torn rewrite and put back.
plant_journal() {
  local file=$1 journal=$2
  { cat "$file" && printf '%s' "$planted_line"; } >planted-former
  python3 "$e2e_dir/make_journal.py" planted-former "$file" >"$journal"
  chown "$nobody:$nobody" "$journal"
  cp "$journal" planted-before
}

expect_planted_journal_untouched() {
  cmp -s planted-before "$1" || fail "the planted journal $1 was touched or removed"
  [[ $(stat -c %u "$1") == "$nobody" ]] || fail "the planted journal changed owner"
}

expect_no_planted_line() {
  ! grep -qF "${planted_line%$'\r\n'}" "$1" || fail "the planted line reached $1"
}

# Root runs with another user's HOME (as after su without -): that user's
# state folder is no place of root's, so its journal is neither played back
# nor removed, and the run cleans the file as it is.
case_journal_in_another_users_state_folder_is_never_played_back() {
  needs_root_and_posix
  local home=$PWD/home state journal
  mkdir -p "$home" && chown "$nobody:$nobody" "$home" && chmod 755 .
  printf '%s' "$blocked_hosts" >hosts
  state=$home/.local/state/hostsclean
  setpriv --reuid=$nobody --regid=$nobody --clear-groups mkdir -p "$state"
  journal=$state/$(python3 "$e2e_dir/make_journal.py" --state-name "$(realpath hosts)")
  plant_journal hosts "$journal"
  HOME=$home XDG_STATE_HOME='' run -file hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes hosts "$unblocked_hosts"
  expect_planted_journal_untouched "$journal"
}

# A sticky folder anyone may write (as /tmp): another user's journal beside
# root's file is refused, named, and left with the file as they were.
case_journal_planted_beside_the_file_by_another_user_is_refused() {
  needs_root_and_posix
  mkdir -m 1777 shared
  printf '%s' "$blocked_hosts" >shared/hosts
  local journal
  journal=$(pwd -P)/shared/hosts.hostsclean-journal
  plant_journal shared/hosts "$journal"
  cp shared/hosts file-before
  run -file shared/hosts
  expect_status 1
  expect_entry "${fatal_text}$journal was not played back: it is owned by user $nobody, not by this user, the file's owner, a user who may write the file or root; neither it nor shared/hosts was touched"$'\n'
  cmp -s shared/hosts file-before || fail "the file was touched"
  expect_planted_journal_untouched "$journal"
  # The same journal, this user's but writable by others, or a link to one.
  chown 0:0 "$journal" && chmod 666 "$journal"
  run -file shared/hosts
  expect_status 1
  expect_entry "${fatal_text}$journal was not played back: group or others may write it (mode 0666); neither it nor shared/hosts was touched"$'\n'
  mv "$journal" shared/elsewhere && ln -s elsewhere "$journal"
  run -file shared/hosts
  expect_status 1
  expect_entry "${fatal_text}$journal was not played back: it is a symbolic link; neither it nor shared/hosts was touched"$'\n'
  cmp -s shared/hosts file-before || fail "the file was touched"
}

# A state folder the run may not look into is no place; the run cleans a file
# it may write, in a folder it may write, and speaks of nothing else. With no
# state folder at all, the entry says why none was known.
case_state_folder_out_of_reach_is_no_place() {
  needs_root_and_posix
  mkdir -p open etc
  printf '%s' "$blocked_hosts" >open/hosts
  printf '%s' "$blocked_hosts" >etc/hosts
  chown -R "$nobody:$nobody" open && chmod 666 etc/hosts
  unprivileged_env=(-u XDG_STATE_HOME HOME=/root)
  run_unprivileged -file open/hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes open/hosts "$unblocked_hosts"
  unprivileged_env=(-u XDG_STATE_HOME -u HOME)
  run_unprivileged -file etc/hosts
  expect_status 1
  expect_entry "${fatal_text}no place would keep the former text for the rewrite: create $(pwd -P)/etc/hosts.hostsclean-partial: Permission denied; no state folder: HOME is not set"$'\n'
  expect_bytes etc/hosts "$blocked_hosts"
}

# One journal per file, whatever the spelling: a run stopped on a link is
# settled by a run on the file itself, and a run stopped on ./etc/hosts,
# journaled in the state folder, by a run on etc/hosts.
case_journal_is_found_under_any_spelling_of_the_file() {
  needs_strace
  make_block_list $((256 << 10)) input
  expected_text input >new
  mkdir real
  cp input real/hosts
  ln -s real/hosts link
  stop_before_the_cut link
  run -file real/hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s real/hosts new || fail "the run on the file itself did not settle the one stopped on a link"
  expect_no_journal
  run -file link
  expect_status 0
  expect_entry "$success_text"

  [[ $(id -u) == 0 ]] || cannot_run "the state-folder spelling needs root, to run as another user"
  mkdir etc home && cp input etc/hosts && chmod 666 etc/hosts && chown "$nobody:$nobody" home
  chmod 755 . && mkdir -p bin && cp "${program[-1]}" bin/
  local as_nobody=(setpriv --reuid=$nobody --regid=$nobody --clear-groups --
    env -u XDG_STATE_HOME HOME="$PWD/home")
  program=("$PWD/bin/${program[-1]##*/}")
  stop_before_the_cut ./etc/hosts "${as_nobody[@]}"
  [[ -n $(find home -name '*.hostsclean-journal') ]] || fail "no journal in the state folder"
  run_command "${as_nobody[@]}" "${program[@]}" -file etc/hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s etc/hosts new || fail "the run on etc/hosts did not settle the one stopped on ./etc/hosts"
  [[ -z $(find home -name '*.hostsclean-*') ]] || fail "left in the state folder: $(find home -type f)"
}

# A journal whose line ends were changed after a stop is no longer whole: it
# is damage, kept and named with the torn file, not taken for a journal cut
# before the file was touched.
case_journal_changed_after_a_stop_is_kept_and_named() {
  needs_strace
  make_block_list $((256 << 10)) hosts
  stop_before_the_cut hosts
  local journal
  journal=$(pwd -P)/hosts.hostsclean-journal
  [[ -f $journal ]] || fail "no journal after the stop"
  sed -i 's/\r$//' "$journal"
  cp hosts torn && cp "$journal" journal-before
  run -file hosts
  expect_status 1
  expect_entry "${fatal_text}$journal is damaged: it is not a whole journal; remove it to keep the file as it is now; neither it nor hosts was touched"$'\n'
  cmp -s hosts torn || fail "the torn file was touched"
  cmp -s "$journal" journal-before || fail "the journal was touched"
}

# Names at the journal's place that hold no journal (a folder, a FIFO, a
# device, a name too long for a journal's suffix) are passed over: the run
# succeeds, they stay, and the journal goes elsewhere and leaves nothing.
# Under Wine only the long name: FIFOs and devices are POSIX ones, and an
# elevated run has no next place.
case_names_that_hold_no_journal_are_passed_over() {
  local odd name odds=(folder fifo device long_name)
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || odds=(long_name)
  name=$(printf 'n%.0s' $(seq 240))
  for odd in "${odds[@]}"; do
    rm -rf ./* "$XDG_STATE_HOME"
    local path=hosts
    case $odd in
      folder) mkdir hosts.hostsclean-journal ;;
      fifo) mkfifo hosts.hostsclean-journal ;;
      device)
        [[ $(id -u) == 0 ]] || continue
        mknod hosts.hostsclean-journal c 1 3
        ;;
      long_name) path=$name ;;
    esac
    printf '%s' "$blocked_hosts" >"$path"
    local before
    before=$(ls -A | grep -vx -e out -e err -e state -e "$path" || true)
    run_command timeout 20 "${program[@]}" -file "$path"
    expect_status 0
    expect_entry "$success_text"
    expect_bytes "$path" "$unblocked_hosts"
    [[ $(ls -A | grep -vx -e out -e err -e state -e "$path") == "$before" ]] || fail "$odd: $(ls -A)"
    expect_no_journal
  done
}

# Any process that holds a lock on the file, not only another run, keeps the
# run out for 5 seconds; the entry says what happened.
# runs alone
case_a_lock_held_by_another_process_is_named_as_such() {
  command -v flock >/dev/null || cannot_run "no flock(1) on this machine"
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || cannot_run "flock(1) locks are POSIX ones"
  printf '%s' "$blocked_hosts" >hosts
  flock -x hosts sleep 6 >/dev/null 2>&1 &
  local holder=$!
  sleep 0.3
  run -file hosts
  kill "$holder" 2>/dev/null || true
  expect_status 1
  expect_entry "${fatal_text}lock hosts: another process holds a lock on the file; gave up waiting after 5 seconds"$'\n'
  expect_bytes hosts "$blocked_hosts"
}

# Under Wine every run is elevated (TokenElevationTypeFull, integrity High),
# as an administrator's run after UAC is on Windows. A journal in
# %LOCALAPPDATA%, which the user's programs without elevation can write, is
# refused and named; nothing is touched.
# runs alone
case_an_elevated_run_refuses_a_journal_in_local_app_data() {
  needs_wine
  printf '%s' "$blocked_hosts" >hosts
  local state name
  state="$WINEPREFIX/drive_c/users/$(whoami)/AppData/Local/hostsclean"
  name=$(python3 "$e2e_dir/make_journal.py" --state-name "$(windows_path "$PWD/hosts")")
  mkdir -p "$state"
  # shellcheck disable=SC2064 # the paths as they are now
  trap "rm -f $(printf %q "$state/$name"); rm -rf $(printf %q "$work")" EXIT
  plant_journal hosts "$state/$name"
  run -file hosts
  expect_status 1
  expect_entry "$fatal_text" '(the journal)' " was not played back: this run is elevated, and programs without elevation can write there; run hostsclean without elevation, or remove it; neither it nor hosts was touched"$'\n'
  grep -qF "\\hostsclean\\$name was not played back" err || fail "the entry does not name $name: $(cat err)"
  expect_bytes hosts "$blocked_hosts"
  expect_planted_journal_untouched "$state/$name"
}

# A run on C:\...\hosts killed once its journal is there is settled by a run
# on c:\...\hosts, although the journal was made read-only in between.
case_a_run_stopped_under_wine_is_settled_under_another_spelling() {
  needs_wine
  local folder=e2e-$$-$RANDOM attempt
  local dir="$WINEPREFIX/drive_c/$folder"
  mkdir "$dir"
  # shellcheck disable=SC2064 # the paths as they are now
  trap "rm -rf $(printf %q "$dir") $(printf %q "$work")" EXIT
  make_block_list $((40 << 20)) input
  expected_text input >new
  local journal=$dir/hosts.hostsclean-journal
  for attempt in 1 2 3 4 5; do
    cp input "$dir/hosts"
    "${program[@]}" -file "C:\\$folder\\hosts" >/dev/null 2>&1 </dev/null &
    local runner=$!
    until [[ -e $journal ]] || ! kill -0 "$runner" 2>/dev/null; do :; done
    kill -9 "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
    [[ ! -e $journal ]] || break
  done
  [[ -e $journal ]] || fail "no run was stopped with its journal in place in $attempt attempts"
  # From the file's own folder, where the journals it looks for are.
  (cd "$dir" && expect_former_new_or_journaled hosts "$work/input" "$work/new" "stopped once journaled")
  chmod a-w "$journal"
  run -file "c:\\$folder\\hosts"
  expect_status 0
  expect_entry "$success_text"
  cmp -s "$dir/hosts" new || fail "the run on c: did not settle the run stopped on C:"
  [[ ! -e $journal ]] || fail "the read-only journal is left"
}

# A user who may write the file but not its folder keeps the journal in
# their state folder, and the file points to it. That user's run is killed
# at its cut, leaving the file torn; root's next run, with a state folder of
# its own, finds the journal from the file, puts the former text back and
# cleans the file.
case_a_journal_in_a_users_state_folder_is_found_from_the_file() {
  needs_root_and_posix
  needs_strace
  local home=$PWD/home
  mkdir -p etc "$home" bin && chown "$nobody:$nobody" "$home" && chmod 755 . etc bin
  printf '%s' "$blocked_hosts" >etc/hosts
  chown "$nobody:$nobody" etc/hosts
  cp "${program[-1]}" bin/hostsclean
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.probe", b"1"); os.removexattr(sys.argv[1], "user.probe")' etc/hosts 2>/dev/null ||
    cannot_run "this file system keeps no user attributes"
  run_command strace -f -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL \
    setpriv --reuid=$nobody --regid=$nobody --clear-groups -- \
    env HOME="$home" XDG_STATE_HOME= "$PWD/bin/hostsclean" -file etc/hosts
  [[ $status != 0 ]] || fail "the run was not stopped at its cut"
  local journal
  journal=$(find "$home" -name '*.hostsclean-journal')
  [[ -n $journal ]] || fail "no journal in the user's state folder"
  [[ $(pointer_of etc/hosts) == "$journal" ]] || fail "the file does not point to $journal"
  cmp -s etc/hosts <(printf '%s' "$blocked_hosts") && fail "the file was not torn"
  roots_run_settles_the_pointed_journal "$journal"
}

# Root's run, with a state folder of its own, finds JOURNAL from the file
# etc/hosts alone and settles it: the new text, and neither the journal nor
# the pointer left.
roots_run_settles_the_pointed_journal() {
  local journal=$1
  HOME=$PWD/roothome XDG_STATE_HOME='' run -file etc/hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
  [[ ! -e $journal ]] || fail "the journal is left in the user's state folder"
  [[ -z $(pointer_of etc/hosts) ]] || fail "the pointer is left"
}

# The journal FILE points to, or nothing.
pointer_of() {
  python3 -c 'import os, sys
try: sys.stdout.write(os.getxattr(sys.argv[1], "user.hostsclean.journal").decode())
except OSError: pass' "$1"
}
