# Cases for what a run makes of another run's journal whose process it may
# not see: a run in another pid namespace, one in a namespace that sees its
# parent's /proc, and under Wine a process the run may not open. Sourced by
# e2e.sh, whose helpers they use (and between_steps_cases.sh's
# wait_until_held and number_calls).

# Skips the case where the kernel (or a container around this one) refuses
# a new pid namespace.
needs_pid_namespaces() {
  [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || cannot_run "pid namespaces are Linux's"
  local reason
  reason=$(unshare -p -f --mount-proc true 2>&1) ||
    cannot_run "no new pid namespace on this machine (unshare -p -f --mount-proc): $reason"
}

# The stop (less its line feed) of a run that meets the journal JOURNAL of a run (pid PID) in
# another pid namespace, with no lock to tell whether it still writes FILE.
another_namespace_stop() {
  local journal=$1 pid=$2 file=$3
  printf '%s' "${fatal_text}$journal is the journal of a hostsclean run (pid $pid), which may" \
    " still be rewriting the file: it ran in another pid namespace, whose processes this run" \
    " cannot see, and the file system takes no lock; if no hostsclean run is running, restart" \
    " the computer and run hostsclean again; neither it nor $file was touched"
}

# Fails when the strace log TRACE shows a write, cut, rename or removal
# (a removal that found nothing aside).
expect_nothing_touched() {
  local touched
  touched=$(grep -v -e '^flock(' -e '^unlink(.*= -1 ENOENT' "$1" || true)
  [[ -z $touched ]] || fail "the run touched the file or the journal: $touched; $(cat err)"
}

# Containers that share a hosts file by a bind mount: a run, its lock
# refused (a file system that takes none), held at its cut while a second
# one starts in a pid namespace of its own, with a /proc of its own, the
# same host name and boot id, its lock refused too. Its pids are not the
# first's, so the first's journal names a process it cannot see: it must
# leave the journal and the file alone and stop, naming the journal and the
# way out; the first then ends with the new text.
# runs alone
case_a_run_in_another_pid_namespace_leaves_a_live_journal_alone() {
  needs_strace
  needs_pid_namespaces
  local -A numbers=()
  printf '%s' "$blocked_hosts" >input
  number_calls input
  mkdir etc
  cp input etc/hosts
  local tracer first='' started journal
  journal=$(pwd -P)/etc/hosts.hostsclean-journal
  started=$(date +%s)
  strace -qq -o /dev/null -e trace=flock,ftruncate -e inject=flock:error=ENOLCK \
    -e inject=ftruncate:delay_enter=6000000:when=1 "${program[@]}" -file etc/hosts >/dev/null 2>first </dev/null &
  tracer=$!
  wait_until_held "$tracer" "${numbers[ftruncate]}" || fail "the first run was never seen held at its cut"
  read -r first _ <"/proc/$tracer/task/$tracer/children" || [[ -n $first ]] ||
    fail "no run seen under strace"
  [[ -f $journal ]] || fail "no journal while the first run is held at its cut"
  cp etc/hosts held-file && cp "$journal" held-journal
  run_command unshare -p -f --mount-proc strace -qq -y -o second \
    -e trace=flock,pwrite64,write,ftruncate,unlink,unlinkat,rename,renameat2 \
    -e inject=flock:error=ENOLCK "${program[@]}" -file etc/hosts
  grep -q '^flock(.*(INJECTED)$' second || fail "the second run's lock was not refused: $(cat second)"
  # Its entry is its one write, to standard error; the sanitizers write to
  # a pipe of their own, to tell whether memory can be read.
  sed -i -e '/^write(2[<,]/d' -e '/^write([0-9]*<pipe:/d' second
  expect_nothing_touched second
  expect_status 1
  expect_entry "$(another_namespace_stop "$journal" "$first" etc/hosts)"$'\n'
  kill -0 "$tracer" 2>/dev/null || fail "the first run ended before the second was done"
  cmp -s etc/hosts held-file || fail "the file changed while the first run was held"
  cmp -s "$journal" held-journal || fail "the journal changed while the first run was held"
  first_run_ends_well
}

# A run in a pid namespace of its own that sees its parent's /proc (unshare
# -p -f, no --mount-proc) is pid 1 by getpid(), and /proc/self is another
# number: it cannot read its own start. It rewrites only under a lock, and a
# journal it leaves, killed at its cut, names its namespace. A later run
# outside that holds the lock knows that run ended and settles the file; one
# whose lock is refused stops at once, never waiting on pid 1 (the host's
# init), naming the journal and the way out; and the way out works: after a
# restart (a boot id of its own, bound over the system's) the run settles it.
case_a_run_killed_in_a_pid_namespace_without_its_own_proc() {
  needs_strace
  needs_pid_namespaces
  local reason
  reason=$(unshare -m mount --bind /dev/null /proc/sys/kernel/random/boot_id 2>&1) ||
    cannot_run "no boot id can be bound over the system's (unshare -m, mount --bind): $reason"
  printf '%s' "$blocked_hosts" >input
  local journal
  journal=$(pwd -P)/hosts.hostsclean-journal
  # Without a lock, a run that cannot name itself leaves the file alone.
  cp input hosts
  run_command strace -qq -f -o /dev/null -e trace=flock -e inject=flock:error=ENOLCK \
    unshare -p -f "${program[@]}" -file hosts
  expect_status 1
  expect_entry "${fatal_text}$(pwd -P)/hosts: this run cannot read its own start (is /proc mounted?), and the file system takes no lock, so no other run could tell it from a stopped one; it was left as it is"$'\n'
  cmp -s hosts input || fail "the run without a lock changed the file"
  expect_no_journal
  # The kernel's signal to the namespace's init comes from strace, outside it.
  run_command strace -qq -f -o /dev/null -e trace=ftruncate -e inject=ftruncate:signal=KILL \
    unshare -p -f "${program[@]}" -file hosts
  [[ -f $journal ]] || fail "no journal after the run in the namespace was killed: status $status, $(cat err)"
  head -n 1 "$journal" | grep -q ' run-pid=1 run-start=0 ' ||
    fail "the run in the namespace was not its pid 1 without a start: $(head -n 1 "$journal")"
  cmp -s hosts input && fail "the run in the namespace was killed before its first write"
  cp hosts torn && cp "$journal" journal-before

  run_command strace -qq -o locked -e trace=flock "${program[@]}" -file hosts
  grep -q '^flock(.* = 0$' locked || fail "the run outside was not given the lock: $(cat locked)"
  expect_status 0
  expect_entry "$success_text"
  expect_bytes hosts "$unblocked_hosts"
  expect_no_journal

  cp torn hosts && cp journal-before "$journal"
  run_command strace -qq -o unlocked -e trace=flock,pwrite64,ftruncate,unlink,unlinkat,rename,renameat2 \
    -e inject=flock:error=ENOLCK "${program[@]}" -file hosts
  expect_nothing_touched unlocked
  expect_status 1
  expect_entry "$(another_namespace_stop "$journal" 1 hosts)"$'\n'
  ((run_window[1] - run_window[0] < 3)) ||
    fail "the run waited $((run_window[1] - run_window[0])) s on a run it cannot see"
  cmp -s hosts torn || fail "the stopped run touched the file"
  cmp -s "$journal" journal-before || fail "the stopped run touched the journal"

  cat /proc/sys/kernel/random/uuid >restarted-boot
  run_command unshare -m bash -c 'mount --bind restarted-boot /proc/sys/kernel/random/boot_id &&
    exec strace -qq -o /dev/null -e trace=flock -e inject=flock:error=ENOLCK "$@"' - \
    "${program[@]}" -file hosts
  expect_status 0
  expect_entry "$success_text"
  expect_bytes hosts "$unblocked_hosts"
  expect_no_journal
}

# Under Wine, a journal beside a torn file names a live process that denies
# the run the opens it would judge it by (the helper in
# $HOSTSCLEAN_DENY_OPEN, as the System process, CSRSS or a service refuse
# an unelevated run). The system's process list still gives its start:
# where the journal recorded that start, its run is alive, and the run
# waits and stops leaving both files as they are; where it recorded an
# earlier one (a stopped run's, whose pid the helper now has), the run
# settles the file and cleans it.
# runs alone
case_a_journal_naming_a_process_the_run_may_not_open() {
  needs_wine
  [[ -n ${HOSTSCLEAN_DENY_OPEN:-} ]] || fail "HOSTSCLEAN_DENY_OPEN names no helper"
  printf '%s' "$blocked_hosts" >former
  { printf '%s' "$unblocked_hosts" && tail -c +$((${#unblocked_hosts} + 1)) former; } >torn
  local denier pid start host row recorded journal=hosts.hostsclean-journal
  "${program[@]:0:${#program[@]}-1}" "$HOSTSCLEAN_DENY_OPEN" ready 120000 >/dev/null 2>&1 </dev/null &
  denier=$!
  at_exit+=("kill $denier")
  until [[ -s ready ]]; do
    kill -0 "$denier" 2>/dev/null || fail "the helper could not deny opens of itself"
    sleep 0.05
  done
  read -r pid start host < <(tr -d '\r' <ready)
  for row in alive ended; do
    cp torn hosts
    recorded=$start
    [[ $row == alive ]] || recorded=$((start - 10000000))
    python3 "$e2e_dir/make_journal.py" --run "$pid" "$recorded" "$host" former hosts \
      "$(windows_path "$(pwd -P)/hosts")" >"$journal"
    cp "$journal" journal-before
    run -file hosts
    if [[ $row == alive ]]; then
      expect_status 1
      expect_entry "${fatal_text}another hostsclean run (pid $pid) is rewriting hosts, its journal " \
        "$journal" "$another_run_way_out"$'\n'
      cmp -s hosts torn || fail "its run alive: the file was touched"
      cmp -s "$journal" journal-before || fail "its run alive: the journal was touched"
    else
      expect_status 0
      expect_entry "$success_text"
      expect_bytes hosts "$unblocked_hosts"
      expect_no_journal
    fi
  done
  kill -0 "$denier" 2>/dev/null || fail "the helper ended before the runs were done"
}
