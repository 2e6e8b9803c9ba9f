# Cases of the file's writers beyond its owner, whose journals a run of
# another user settles: a member of the file's group where the group may
# write it, in that user's own state folder, which the file points to.
# Sourced by e2e.sh, whose helpers they use (pointer_of: trust_cases.sh).

# Root's file of GROUP, mode 0664, in a folder only root may write, with the
# program where the nobody user can run it; skipped where the file system
# keeps no user attributes.
group_writers_file() {
  needs_root_and_posix
  needs_strace
  mkdir -p etc home bin && chown 65534:65534 home && chmod 755 . etc bin
  printf '%s' "$blocked_hosts" >etc/hosts
  chown "0:$1" etc/hosts && chmod 664 etc/hosts
  cp "${program[-1]}" bin/hostsclean
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.probe", b"1"); os.removexattr(sys.argv[1], "user.probe")' etc/hosts 2>/dev/null ||
    cannot_run "this file system keeps no user attributes"
}

# A run of the nobody user with GROUPS as its groups (setpriv's --groups,
# or none), killed at its cut: the file is torn, its journal in that user's
# state folder, and the file points to it, which JOURNAL is set to.
group_writer_killed_at_the_cut() {
  local groups=(--clear-groups)
  [[ -z $1 ]] || groups=(--groups="$1")
  run_command strace -f -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL \
    setpriv --reuid=65534 --regid=65534 "${groups[@]}" -- \
    env HOME="$PWD/home" XDG_STATE_HOME= "$PWD/bin/hostsclean" -file etc/hosts
  [[ $status == 137 ]] || fail "the run was not stopped at its cut: status $status, $(cat err)"
  journal=$(find "$PWD/home" -name '*.hostsclean-journal')
  [[ -n $journal ]] || fail "no journal in the user's state folder"
  [[ $(pointer_of etc/hosts) == "$journal" ]] || fail "the file does not point to $journal"
  ! cmp -s etc/hosts <(printf '%s' "$blocked_hosts") || fail "the file was not torn"
}

# The nobody user writes root's file as a member of its group (nogroup, its
# own). Killed at its cut, it leaves its journal in its state folder; root's
# next run, with a state folder of its own, finds it from the file, trusts
# it as a writer's, puts the former text back and cleans the file.
case_a_group_writers_journal_found_from_the_file_is_settled_by_root() {
  group_writers_file 65534
  local journal
  group_writer_killed_at_the_cut ''
  roots_run_settles_the_pointed_journal "$journal"
}

# A group that the user database does not give the nobody user (a session
# gave it: setpriv's --groups here): root's run cannot tell that user wrote
# the file, so it refuses the journal, leaves both as they are, and names
# whose run would settle it; that user's next run, with the same group,
# does.
case_a_writer_root_cannot_tell_is_named_for_its_own_run() {
  group_writers_file 4242
  local journal
  group_writer_killed_at_the_cut 4242
  cp etc/hosts torn
  HOME=$PWD/roothome XDG_STATE_HOME='' run -file etc/hosts
  expect_status 1
  expect_entry "${fatal_text}$journal was not played back: it is owned by user 65534, not by this user, the file's owner, a user who may write the file or root; run hostsclean as user 65534 to settle it, or remove it; neither it nor etc/hosts was touched; etc/hosts points to it (its attribute user.hostsclean.journal), and \`setfattr -x user.hostsclean.journal etc/hosts\` takes the pointer off"$'\n'
  cmp -s etc/hosts torn || fail "the file was touched"
  [[ -e $journal ]] || fail "the journal was removed"
  run_command setpriv --reuid=65534 --regid=65534 --groups=4242 -- \
    env HOME="$PWD/home" XDG_STATE_HOME= "$PWD/bin/hostsclean" -file etc/hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
  [[ ! -e $journal ]] || fail "the journal is left in the user's state folder"
  [[ -z $(pointer_of etc/hosts) ]] || fail "the pointer is left"
}
