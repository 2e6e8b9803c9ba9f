# Cases for what other Windows programs do to a journal: a scanner, an
# indexer or a backup agent opens a file just written and holds it for a
# while, without sharing its deletion. Sourced by e2e.sh, whose helpers they
# use; under Wine, with the helper in $HOSTSCLEAN_HOLD_OPEN.

# Starts the helper, in $holder, to hold NAME open for MILLISECONDS from the
# moment it appears (sharing what SHARING says: "read", "none", "all", or by
# default reading and writing), with a view of it mapped for the first VIEW
# milliseconds where given, and returns once it watches for it.
hold_when_it_appears() {
  [[ -n ${HOSTSCLEAN_HOLD_OPEN:-} ]] || fail "HOSTSCLEAN_HOLD_OPEN names no helper"
  rm -f watching watching.held
  "${program[@]:0:${#program[@]}-1}" "$HOSTSCLEAN_HOLD_OPEN" "$1" "$2" watching ${3:+"$3"} \
    ${4:+"$4"} >/dev/null 2>&1 </dev/null &
  holder=$!
  until [[ -e watching ]]; do
    kill -0 "$holder" 2>/dev/null || fail "the helper ended before it watched for $1"
    sleep 0.05
  done
}

# As hold_when_it_appears, for a NAME that exists: returns once it is held.
hold_now() {
  hold_when_it_appears "$@"
  until [[ -e watching.held ]]; do
    kill -0 "$holder" 2>/dev/null || fail "the helper ended before it held $1"
    sleep 0.05
  done
}

# Nothing but the file beside it, whatever the run's own files.
expect_only_the_file() {
  local left
  left=$(ls -A | grep -vx -e out -e err -e input -e former -e new -e watching -e watching.held \
    -e hosts || true)
  [[ -z $left ]] || fail "$1: left beside the file: $left"
  expect_no_journal
}

# A program that opens either name of the journal as it appears, without
# sharing its deletion, as a scanner does, is kept out from the journal's
# creation on: the run neither waits for it nor leaves anything behind.
# runs alone
case_a_program_that_opens_the_journal_cannot_stand_in_its_way() {
  needs_wine
  make_block_list $((1 << 20)) input
  expected_text input >new
  local name
  for name in hosts.hostsclean-partial hosts.hostsclean-journal; do
    cp input hosts
    hold_when_it_appears "$name" 800
    run -file hosts
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    [[ ! -e watching.held ]] || fail "$name: the helper opened it while the run held it"
    expect_status 0
    expect_entry "$success_text"
    cmp -s hosts new || fail "$name watched: the file is not the new text"
    expect_only_the_file "$name watched"
  done
}

# A program that shares the journal's deletion may hold it past the run,
# 0.5, 3 or 10 s from the moment either name appears: the run renames and
# removes it all the same, through its own handle. Where the volume leaves
# the name pending until the holder lets go (Wine; FAT), what stays is cut to
# its header, a committed journal. Then the blocking software adds its line
# back: a run during the hold cleans the file or stops with it untouched,
# and once the holder has let go the next run cleans it and leaves nothing:
# never "changed after an interrupted rewrite".
# runs alone
case_a_journal_held_after_a_good_run_is_no_stuck_state() {
  needs_wine
  make_block_list $((1 << 20)) input
  expected_text input >new
  local name hold size
  for name in hosts.hostsclean-partial hosts.hostsclean-journal; do
    for hold in 500 3000 10000; do
      cp input hosts
      hold_when_it_appears "$name" "$hold" all
      run -file hosts
      expect_status 0
      expect_entry "$success_text"
      cmp -s hosts new || fail "$name held $hold ms: the file is not the new text"
      # The holder may let go, and the name go, at any moment here.
      size=$(stat -c %s hosts.hostsclean-journal 2>/dev/null || echo 0)
      ((size < 4096)) || fail "$name held $hold ms: a whole journal of $size bytes stayed"
      printf '0.0.0.0 www.lumvara.com\r\n' >>hosts
      cp hosts changed
      run -file hosts
      # Windows refuses every open of a name whose deletion is pending, and
      # the run names it as held. Wine opens such a name, says nothing of the
      # deletion, and answers the rename onto it as onto any taken name.
      if [[ $status != 0 ]]; then
        expect_status 1
        grep -qF -e "\\hosts.hostsclean-journal: another program holds it (" \
          -e "\\hosts.hostsclean-partial: File already exists." err ||
          fail "$name held $hold ms, a run during the hold: $(cat err)"
        cmp -s hosts changed || fail "$name held $hold ms: a failed run touched the file"
      else
        expect_entry "$success_text"
      fi
      wait "$holder" || fail "$name: the helper never held it"
      run -file hosts
      expect_status 0
      expect_entry "$success_text"
      cmp -s hosts new || fail "$name held $hold ms, then changed: the file is not the new text"
      rm changed
      expect_only_the_file "$name held $hold ms, then changed"
    done
  done
}

# A reader that keeps writers out of the hosts file (sharing only its
# reading) is waited out for 1.5 s; held past the retries, the run stops
# before it touches anything and says that another program holds the file,
# not that rights are missing.
# runs alone
case_the_hosts_file_held_by_a_reader_is_waited_out_or_named() {
  needs_wine
  printf '%s' "$blocked_hosts" >former
  printf '%s' "$unblocked_hosts" >new
  cp former hosts
  hold_now hosts 1500 read
  run -file hosts
  wait "$holder" || fail "the helper never held the file"
  expect_status 0
  expect_entry "$success_text"
  cmp -s hosts new || fail "held for 1.5 s: the file is not the new text"
  cp former hosts
  hold_now hosts 4000 read
  run -file hosts
  expect_status 1
  expect_entry "${fatal_text}open hosts: another program holds it (" '(the system text)' $')\n'
  cmp -s hosts former || fail "held past the retries: the file was touched"
  wait "$holder" || fail "the helper never held the file"
  expect_only_the_file "the hosts file held past the retries"
}

# A journal held without sharing its reading as a run starts: waited out
# for 0.5 s, then settled; held past the retries, the run stops naming the
# journal as held by another program (never "its owner is not known", the
# trust of what it could not read), and the next run settles it.
# runs alone
case_a_journal_held_at_the_start_is_waited_out_or_named() {
  needs_wine
  printf '%s' "$blocked_hosts" >former
  printf '%s' "$unblocked_hosts" >new
  local hold journal=hosts.hostsclean-journal
  for hold in 500 4000; do
    cp former hosts
    python3 "$e2e_dir/make_journal.py" former hosts "$(windows_path "$(pwd -P)/hosts")" >"$journal"
    hold_now "$journal" "$hold" none
    run -file hosts
    if ((hold == 500)); then
      expect_status 0
      expect_entry "$success_text"
      wait "$holder" || fail "the helper never held the journal"
    else
      expect_status 1
      grep -qF "\\$journal: another program holds it (" err || fail "held: $(cat err)"
      ! grep -qF "not played back" err || fail "held: judged on what it could not read: $(cat err)"
      cmp -s hosts former || fail "held past the retries: the file was touched"
      [[ -e $journal ]] || fail "held past the retries: the journal is gone"
      wait "$holder" || fail "the helper never held the journal"
      run -file hosts
      expect_status 0
      expect_entry "$success_text"
    fi
    cmp -s hosts new || fail "held for $hold ms: the file is not the new text"
    expect_only_the_file "held for $hold ms"
  done
}

# A program that maps a view of a file refuses its cut and its removal,
# whatever share mode the run's handle has, until the view goes. A view of
# the hosts file for 1.5 s is waited out at its cut: the new text. A view of
# a journal being settled for 1.8 s, by a program that holds it 4.5 s
# sharing its reading and writing, is waited out at the journal's cut, so
# that what stays while the holder holds it is committed: the run cleans the
# file, or stops, the former text put back, saying that another program
# holds the journal; once the holder has let go and the file changed, the
# next run cleans it and leaves nothing, never "changed after an interrupted
# rewrite".
# runs alone
case_a_view_of_a_file_the_run_cuts_is_waited_out() {
  needs_wine
  make_block_list $((2 << 20)) former
  expected_text former >new
  cp former hosts
  hold_now hosts 1500 readwrite 1500
  run -file hosts
  wait "$holder" || fail "the helper never mapped the hosts file"
  expect_status 0
  expect_entry "$success_text"
  cmp -s hosts new || fail "the hosts file viewed for 1.5 s: the file is not the new text"
  expect_only_the_file "the hosts file viewed for 1.5 s"

  local journal=hosts.hostsclean-journal half=$((1 << 20))
  cp former hosts
  python3 "$e2e_dir/make_journal.py" former hosts "$(windows_path "$(pwd -P)/hosts")" >"$journal"
  # Torn, in the same file: the new text's first bytes over the former's.
  { head -c "$half" new && tail -c +$((half + 1)) former; } >torn
  cat torn >hosts
  hold_now "$journal" 4500 readwrite 1800
  run -file hosts
  if [[ $status == 0 ]]; then
    expect_entry "$success_text"
    cmp -s hosts new || fail "the journal viewed: the file is not the new text"
  else
    expect_status 1
    grep -qF "\\$journal: another program holds it (" err || fail "the journal viewed: $(cat err)"
    cmp -s hosts former || fail "the journal viewed: the former text is not back"
  fi
  printf '0.0.0.0 www.lumvara.com\r\n' >>hosts
  expected_text hosts >new
  wait "$holder" || fail "the helper never mapped the journal"
  run -file hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s hosts new || fail "the journal viewed, then the file changed: not the new text"
  rm torn
  expect_only_the_file "the journal viewed, then the file changed"
}

# A "\\?\" path through a folder whose name ends in a dot, with and without
# a sibling folder of the name without it. Windows keeps the dot in the
# path typed so and in the final path, and cleans the file with its journal
# beside it. Wine drops the dot from the final path, which then reaches the
# sibling's file or none: the run stops before it touches either, saying
# so, and never puts a journal beside the sibling.
case_a_long_form_path_through_a_folder_ending_in_a_dot() {
  needs_wine
  local sibling left
  for sibling in without with; do
    rm -rf d. d
    mkdir d.
    printf '%s' "$blocked_hosts" >d./hosts
    if [[ $sibling == with ]]; then
      mkdir d
      printf '%s' "$blocked_hosts" >d/hosts
    fi
    run -file "\\\\?\\$(windows_path "$(pwd -P)")\\d.\\hosts"
    expect_status 1
    grep -qF "the system's own path for the file reaches another file or none" err ||
      fail "$sibling a sibling: $(cat err)"
    expect_bytes d./hosts "$blocked_hosts"
    [[ $sibling == without ]] || expect_bytes d/hosts "$blocked_hosts"
    left=$(find d. d -name '*.hostsclean-*' 2>/dev/null || true)
    [[ -z $left ]] || fail "$sibling a sibling: left $left"
    expect_no_journal
  done
}
