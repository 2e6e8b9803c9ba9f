# Cases of the file's pointer to a journal in a state folder (the attribute
# user.hostsclean.journal), as a user who may write the file could set it,
# and of a file system whose stamps keep whole seconds whatever its type.
# Sourced by e2e.sh, whose helpers they use.

readonly pointer_attribute=user.hostsclean.journal

# Root's file that the nobody user may write, in a folder only root may
# write, with the program where that user can run it; skipped where the
# file system keeps no user attributes.
users_file_in_roots_folder() {
  needs_root_and_posix
  mkdir -p etc bin && chmod 755 . etc bin
  printf '%s' "$blocked_hosts" >etc/hosts
  chown 65534:65534 etc/hosts
  cp "${program[-1]}" bin/hostsclean
  set_pointer etc/hosts probe 2>/dev/null || cannot_run "this file system keeps no user attributes"
  set_pointer etc/hosts ''
}

# Sets FILE's pointer to the bytes POINTER (printf's escapes, \0 among
# them); an empty POINTER takes it off.
set_pointer() {
  python3 -c 'import os, sys
value = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
if value:
    os.setxattr(sys.argv[1], sys.argv[3], value)
else:
    try: os.removexattr(sys.argv[1], sys.argv[3])
    except OSError: pass' "$1" "$2" "$pointer_attribute"
}

# The bytes of FILE's pointer, with a NUL as \0; nothing where it has none.
pointer_bytes() {
  python3 -c 'import os, sys
try: sys.stdout.write(os.getxattr(sys.argv[1], sys.argv[2]).decode("latin-1").replace("\0", "\\0"))
except OSError: pass' "$1" "$pointer_attribute"
}

as_nobody() {
  run_command "$@" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env HOME="$home" XDG_STATE_HOME= "$PWD/bin/hostsclean" -file etc/hosts
}

# A user whose state folder is too deep for a journal's path to be one the
# file can point to (over 4095 bytes) has no place for the journal there: the
# run stops before any change, saying why, and sets no pointer. A pointer of
# over 4 KiB that a run of an older build left (on tmpfs, which keeps one) is
# read whole and, being no path a run could open, not followed: root's run
# cleans the file and takes it off.
case_a_state_folder_too_deep_for_a_pointer_is_no_place() {
  needs_root_and_posix
  mkdir tmp
  local reason
  reason=$(mount -t tmpfs -o size=256m tmpfs tmp 2>&1) || cannot_run "no tmpfs mount here: $reason"
  at_exit+=("cd $(printf %q "$work") && umount $(printf %q "$work/tmp")")
  chmod 755 . && cd tmp
  users_file_in_roots_folder
  local home=$PWD/$(printf 'deep%.0s' {1..1060})
  as_nobody
  expect_status 1
  grep -qF "/.local/state/hostsclean: too deep for a journal the file points to: its path would be" err ||
    fail "the entry does not say the state folder is too deep: $(cat err)"
  expect_bytes etc/hosts "$blocked_hosts"
  [[ -z $(pointer_bytes etc/hosts) ]] || fail "the run left a pointer: $(pointer_bytes etc/hosts | head -c 80)"
  local long=/$(printf 'd%.0s' {1..4240})/.local/state/hostsclean/hosts.hostsclean-journal
  set_pointer etc/hosts "$long"
  [[ $(pointer_bytes etc/hosts) == "$long" ]] || fail "the long pointer was not planted"
  HOME=$PWD/roothome XDG_STATE_HOME='' run -file etc/hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
  [[ -z $(pointer_bytes etc/hosts) ]] || fail "the long pointer is left"
}

# A pointer with a NUL in it names, to the system, the file before the NUL:
# here root's own. Root's run follows no such pointer, so it neither opens
# nor names that file, and cleans the file.
case_a_pointer_with_a_nul_leads_roots_run_nowhere() {
  users_file_in_roots_folder
  needs_strace
  printf 'root'"'"'s own\n' >precious
  chmod 600 precious
  set_pointer etc/hosts "$PWD/precious\\0.hostsclean-journal"
  [[ $(pointer_bytes etc/hosts) == "$PWD/precious\\0.hostsclean-journal" ]] ||
    fail "the pointer was not planted: $(pointer_bytes etc/hosts)"
  HOME=$PWD/roothome XDG_STATE_HOME='' run_command strace -f -qq -o trace -e trace=openat \
    "${program[@]}" -file etc/hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
  expect_bytes precious "root's own"$'\n'
  ! grep -F "/precious" trace || fail "root's run opened the file before the pointer's NUL"
  [[ -z $(pointer_bytes etc/hosts) ]] || fail "the pointer is left: $(pointer_bytes etc/hosts)"
}

# The pointer is set before the journal is made; where the system refuses
# it for any reason but a file system that keeps none, the run stops before
# it touches the file, naming the failure, and leaves neither a journal nor
# a pointer. Where the file system keeps none (ENOTSUP), the journal goes to
# the state folder unpointed, for that user's own runs.
case_a_pointer_the_system_refuses_stops_the_run_untouched() {
  users_file_in_roots_folder
  needs_strace
  local home=$PWD/home
  mkdir -p "$home" && chown 65534:65534 "$home"
  local error
  for error in EIO ENOSPC EDQUOT EPERM E2BIG; do
    printf '%s' "$blocked_hosts" >etc/hosts
    as_nobody strace -f -qq -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=$error
    expect_status 1
    grep -qF "point etc/hosts: $(python3 -c 'import errno, os, sys; print(os.strerror(getattr(errno, sys.argv[1])))' $error)" err ||
      fail "$error: the entry does not name the pointer's failure: $(cat err)"
    expect_bytes etc/hosts "$blocked_hosts"
    [[ -z $(pointer_bytes etc/hosts) ]] || fail "$error: a pointer is left"
    [[ -z $(find "$home" -name '*.hostsclean-*') ]] || fail "$error: a journal is left: $(find "$home" -type f)"
  done
  as_nobody strace -f -qq -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=EOPNOTSUPP
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
}

# A same-size edit as the run opens the file for its read and again as it
# closes it (the rounds of between_steps_cases.sh), on ext4 made with 128-byte inodes,
# which stamps whole seconds though its type is ext4's: within one second
# the edits leave the same size and times, and only the bytes tell. The run
# must not write its text over the second edit. Rounds go on until 3 of them
# landed both edits within one second.
# runs alone
case_a_same_size_edit_within_one_second_on_ext4_with_small_inodes() {
  needs_strace
  needs_root_and_posix
  command -v mkfs.ext4 >/dev/null || cannot_run "no mkfs.ext4 here"
  truncate -s 16M ext4.img
  mkfs.ext4 -q -F -I 128 ext4.img >/dev/null 2>&1 || cannot_run "mkfs.ext4 -I 128 failed"
  mkdir disk
  local reason
  reason=$(mount -o loop ext4.img disk 2>&1) || cannot_run "no loop mount here: $reason"
  at_exit+=(end_round "umount $(printf %q "$work/disk")")
  printf '%s' "$blocked_hosts" >disk/hosts
  [[ $(stat -c %y disk/hosts) == *.000000000\ * ]] ||
    cannot_run "this ext4 with 128-byte inodes stamps finer than a second"
  same_size_edits_within_one_stamp disk $'hosts\nlost+found' "one second"
}
