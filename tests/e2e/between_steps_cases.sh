# Cases for what comes between a run's steps or under them: another program
# writing the file while a run is held in any of its system calls, a file
# system that takes no lock, journals caught under their partial name, a disk
# that comes back under another device number, and memory that runs out
# while a stopped run is settled. Sourced by e2e.sh, whose helpers they use.

readonly appended_line='10.0.0.2 appended'

# Returns once the run that strace TRACER started sits in a call that strace
# holds: stopped in the system call numbered NUMBER for 30 ms on end (the
# stops strace does not hold last microseconds); returns 1 if the run ends
# first. What is done next happens inside that call. It looks without a
# pause, with builtins only: a sleep(1) started each time can take longer than
# the hold on a loaded machine. (strace's first children are its own
# short-lived probes, hence the look for the tracee each time.)
wait_until_held() {
  local tracer=$1 number=$2 tracee state call since=''
  while kill -0 "$tracer" 2>/dev/null; do
    tracee='' call=''
    read -r tracee _ <"/proc/$tracer/task/$tracer/children" || true
    if [[ -n $tracee ]] && read -r _ _ state _ <"/proc/$tracee/stat" &&
      read -r call _ <"/proc/$tracee/syscall" && [[ $state == t && $call == "$number" ]]; then
      since=${since:-${EPOCHREALTIME//[.,]/}}
      ((${EPOCHREALTIME//[.,]/} - since < 30000)) || return 0
    else
      since=''
    fi 2>/dev/null
  done
  return 1
}

# Fills the array numbers, which the caller declares (local -A numbers), with
# the number of each call a clean run on a copy of FILE makes: what the
# system shows of the call a run is in.
number_calls() {
  local number name
  cp "$1" numbered-hosts
  strace -qq -n -o numbered "${program[@]}" -file numbered-hosts >/dev/null 2>&1 </dev/null || true
  while read -r number name; do
    numbers[$name]=$number
  done < <(sed -n 's/^\[ *\([0-9]*\)\] \([a-z0-9_]*\)(.*/\1 \2/p' numbered)
  rm -f numbered numbered-hosts
}

# Each call of a run, from the read of the file to the exit, is held in turn
# while another program appends a line to the file. Whatever the moment, the
# run must not report success over a file that lost that line, with one
# exception: the call held is the in-place write of the file itself (its
# pwrite64 or ftruncate), the window a rewrite in place cannot close. It may
# instead find the change and stop, before the rewrite (leaving the file with
# the line, and no journal) or after it (keeping the journal, which holds the
# former text).
# runs alone
case_another_writer_between_the_steps() {
  needs_strace
  printf '%s' "$blocked_hosts" >input
  { cat input && echo "$appended_line"; } >appended
  expected_text input >new
  { cat new && echo "$appended_line"; } >new-appended
  local name when on points=0 tracer outcome journal started lost_at=''
  journal=$(pwd -P)/hosts.hostsclean-journal
  local -A outcomes=() numbers=()
  number_calls input
  while read -r name when on; do
    # Under the sanitizers, whose allocator maps memory as it likes, the
    # memory calls are no steps of the run to number.
    if [[ -n ${HOSTSCLEAN_E2E_SANITIZED:-} && $name =~ ^(mmap|munmap|mremap|madvise|brk)$ ]]; then
      continue
    fi
    cp input hosts
    stamp_ahead hosts
    rm -rf "$XDG_STATE_HOME" hosts.hostsclean-*
    local where="$name #$when held"
    started=$(date +%s)
    strace -qq -o /dev/null -e trace="$name" -e inject="$name:delay_enter=600000:when=$when" \
      "${program[@]}" -file hosts >out 2>err </dev/null &
    tracer=$!
    [[ -n ${numbers[$name]:-} ]] || fail "no number known for $name"
    wait_until_held "$tracer" "${numbers[$name]}" || fail "$where: the run was never seen held there"
    echo "$appended_line" >>hosts
    set +e
    wait "$tracer"
    status=$?
    set -e
    run_window=("$started" "$(date +%s)")
    local in_place=no
    [[ $on == file && ($name == pwrite64 || $name == ftruncate) ]] && in_place=yes
    if [[ $status == 0 ]]; then
      expect_entry "$success_text"
      if cmp -s hosts new-appended; then
        outcome="success, the line kept"
      elif [[ $in_place == yes ]] && cmp -s hosts new; then
        outcome="success, the line lost in the in-place write"
        lost_at+=" $name #$when"
      else
        fail "$where: success, but the file holds $(printf '%q' "$(cat hosts)")"
      fi
      expect_no_journal
    elif grep -qF 'while it was being cleaned' err; then
      expect_status 1
      expect_entry "${fatal_text}hosts: the file changed while it was being cleaned; it was left as it is"$'\n'
      cmp -s hosts appended || fail "$where: the file is not its former text and the appended line"
      expect_no_journal
      outcome="changed while it was being cleaned"
    else
      expect_status 1
      expect_entry "${fatal_text}hosts: the file changed while it was being rewritten; it may now hold parts of both texts; its former text is the last $(stat -c %s input) bytes of $journal; remove $journal to keep the file as it is now"$'\n'
      cmp -s <(tail -c "$(stat -c %s input)" "$journal") input ||
        fail "$where: the journal kept does not hold the former text"
      # Found after the rewrite, yet outside the in-place write: the other
      # program's line came after the run's last byte, and stays.
      [[ $in_place == yes || $(tail -n 1 hosts) == "$appended_line" ]] ||
        fail "$where: the file kept as it is lost the appended line: $(printf '%q' "$(cat hosts)")"
      outcome="changed while it was being rewritten"
    fi
    outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
    points=$((points + 1))
  done < <(calls_to_stop_at --from-read input "${program[@]}")
  ((points > 10)) || fail "only $points calls from the read to the exit"
  echo "$points calls held while another program appended a line:"
  for outcome in "${!outcomes[@]}"; do
    echo "  $outcome: ${outcomes[$outcome]}"
  done
  [[ -z $lost_at ]] || echo "  (the line lost with the call held:$lost_at)"
}

# A file system that takes no lock (NFS without its lock service, some FUSE
# ones) answers flock with ENOLCK or EOPNOTSUPP, or with EBADF on a descriptor
# open only for reading: the run goes on unlocked and settles what a stopped
# run left as usual. Any other failure of the lock stops the run before it
# touches the file or the journal.
case_a_file_system_that_takes_no_lock() {
  needs_strace
  make_block_list $((256 << 10)) input
  expected_text input >new
  local error journal
  journal=$(pwd -P)/hosts.hostsclean-journal
  for error in ENOLCK EOPNOTSUPP EBADF EIO; do
    rm -f hosts hosts.hostsclean-*
    cp input hosts
    stop_before_the_cut hosts
    [[ -f $journal ]] || fail "$error: no journal after the stop"
    cp hosts torn && cp "$journal" journal-before
    run_command strace -qq -o locks -e trace=openat,flock -e inject="flock:error=$error" \
      "${program[@]}" -file hosts
    if [[ $error == EIO ]]; then
      expect_status 1
      expect_entry "${fatal_text}lock hosts: Input/output error"$'\n'
      cmp -s hosts torn || fail "$error: the file was touched"
      cmp -s "$journal" journal-before || fail "$error: the journal was touched"
      continue
    fi
    expect_status 0
    expect_entry "$success_text"
    cmp -s hosts new || fail "$error: the file is not the new text"
    expect_no_journal
    # Where EBADF means the lock needs a descriptor open for writing (NFS),
    # the run asks once more with one.
    [[ $error != EBADF ]] || awk '
      /^openat\(.*hosts", O_(WRONLY|RDWR)/ { sub(/.*= /, ""); writable[$1] = 1 }
      /^flock\(/ { n++; fd = $0; sub(/^flock\(/, "", fd); sub(/,.*/, "", fd); if (n == 2) second = fd }
      END { exit !(n == 2 && (second in writable)) }' locks ||
      fail "EBADF: the lock was not asked for again on the file open for writing: $(grep -E '^(flock|openat)' locks)"
  done
}

# Waits for the first run of a pair, under strace $tracer since $started,
# its streams in first: it ends well, the file its new text, nothing beside
# it.
first_run_ends_well() {
  set +e
  wait "$tracer"
  status=$?
  set -e
  mv first err
  run_window=("$started" "$(date +%s)")
  expect_status 0
  expect_entry "$success_text"
  expect_bytes etc/hosts "$unblocked_hosts"
  [[ $(ls -A etc) == hosts ]] || fail "left beside the file: $(ls -A etc)"
}

# In its own folder, a first run on etc/hosts held HOLD microseconds as it
# begins CALL (number NUMBER), its lock taken or (LOCK refused) refused with
# ERROR, and a second run started meanwhile, its lock refused with ERROR.
unlocked_pair() {
  local call=$1 hold=$2 lock=$3 error=$4 number=$5 refused=() tracer first='' started
  mkdir etc
  printf '%s' "$blocked_hosts" >etc/hosts
  export XDG_STATE_HOME=$PWD/state
  [[ $lock == taken ]] || refused=(-e inject="flock:error=$error")
  started=$(date +%s)
  strace -qq -o /dev/null -e trace="flock,$call" "${refused[@]}" \
    -e inject="$call:delay_enter=$hold" "${program[@]}" -file etc/hosts >/dev/null 2>first </dev/null &
  tracer=$!
  wait_until_held "$tracer" "$number" || fail "the first run was never seen held at $call"
  read -r first _ <"/proc/$tracer/task/$tracer/children" || [[ -n $first ]] ||
    fail "no run seen under strace"
  run_command strace -qq -o second -e trace=flock,pwrite64,ftruncate,unlink,unlinkat,rename,renameat2 \
    -e inject="flock:error=$error" "${program[@]}" -file etc/hosts
  grep -q '^flock(.*(INJECTED)$' second || fail "the second run's lock was not refused: $(cat second)"
  # Once the first run has ended, between the second's look at the journal
  # and its look at that run, the second settles the journal as an ended
  # run's, and finds it gone: a removal that removes nothing.
  local touched
  touched=$(grep -v -e '^flock(' -e '^unlink(.*= -1 ENOENT' second || true)
  [[ -z $touched ]] || fail "the second run touched the file or the journal: $touched; $(cat err)"
  local outcome="found the new text"
  if [[ $status == 0 ]]; then
    expect_entry "$success_text"
  else
    expect_status 1
    expect_entry "${fatal_text}another hostsclean run (pid $first) is rewriting etc/hosts, its journal $(pwd -P)/etc/hosts.hostsclean-journal$another_run_way_out"$'\n'
    outcome="stopped"
  fi
  first_run_ends_well
  [[ -z $(find state -type f 2>/dev/null) ]] || fail "left in the state folder: $(find state -type f)"
  echo "the second run $outcome"
}

# Two runs that no lock keeps apart (a file system that takes none), or only
# the second one (its lock refused while the first holds a real one): the
# first is held at its cut, longer than the second waits, or at its
# journal's removal, shorter. The second finds the first's journal, whose
# run is alive, and touches neither it nor the file: it stops naming that
# run, or finds the new text once the first has ended. The first ends with
# its success entry and the new text; nothing is left.
# runs alone
case_a_second_run_leaves_a_live_journal_to_its_run() {
  needs_strace
  local -A numbers=()
  printf '%s' "$blocked_hosts" >input
  number_calls input
  local hold call lock error variant pairs=() failed=''
  for hold in ftruncate:8000000 unlink:1000000; do
    call=${hold%%:*}
    for lock in refused taken; do
      for error in ENOLCK EOPNOTSUPP EBADF; do
        variant="$call-$lock-$error"
        mkdir "$variant"
        (cd "$variant" && unlocked_pair "$call" "${hold#*:}" "$lock" "$error" "${numbers[$call]}") \
          >"$variant.log" 2>&1 &
        pairs+=("$!:$variant")
      done
    done
  done
  for variant in "${pairs[@]}"; do
    wait "${variant%%:*}" || { failed+=" ${variant#*:}" && cat "${variant#*:}.log" >&2; }
  done
  [[ -z $failed ]] || fail "the first run held at its call, its lock, the second's refused with:$failed"
  for variant in "${pairs[@]}"; do
    echo "${variant#*:}: $(tail -n 1 "${variant#*:}.log")"
  done
}

# The other program of a same-size edit, for each run whose strace's pid it
# reads, a line each: once the run is stopped (by the SIGSTOP strace gave
# it) in the call numbered OPENED, writes BYTE1 at OFFSET of FILE and lets
# the run go on; as soon as the run is in the call numbered READ_CLOSED,
# writes BYTE2 there. Answers "same" when the file's times after the second
# write are those after the first (one tick of its clock), else "apart",
# or why it could not. One process for all runs: Python takes long to start
# on a loaded machine.
readonly same_size_editor='
import os, signal, sys, time
path, offset, opened, read_closed, byte1, byte2 = sys.argv[1:]
def tracee(tracer):
    for pid in open(f"/proc/{tracer}/task/{tracer}/children").read().split():
        try:
            if open(f"/proc/{pid}/comm").read().strip() == "hostsclean":
                return int(pid)
        except OSError:
            pass  # one of the short-lived children strace starts itself
def stopped_in(pid):
    stat = open(f"/proc/{pid}/stat").read()
    call = open(f"/proc/{pid}/syscall").read().split()[0]
    return call if stat[stat.rindex(")") + 2] in "tT" else None
def edit(tracer):
    file = os.open(path, os.O_WRONLY)
    pid = None
    while pid is None:
        pid = tracee(tracer)
        time.sleep(0.001)
    # The other stops at that call last microseconds.
    since = None
    while since is None or time.monotonic() - since < 0.02:
        since = (since or time.monotonic()) if stopped_in(pid) == opened else None
    os.pwrite(file, byte1.encode(), int(offset))
    first = os.fstat(file)
    os.kill(pid, signal.SIGCONT)
    while stopped_in(pid) != read_closed:
        pass
    os.pwrite(file, byte2.encode(), int(offset))
    second = os.fstat(file)
    os.close(file)
    same = (first.st_mtime_ns, first.st_ctime_ns) == (second.st_mtime_ns, second.st_ctime_ns)
    return "same" if same else "apart"
for line in sys.stdin:
    try:
        print(edit(line.strip()), flush=True)
    except OSError as error:
        print(f"the run ended before it was seen in its calls: {error}", flush=True)
'

tracer=''
# Ends the run under strace $tracer, if it is still there, and its strace.
end_round() {
  [[ -n $tracer ]] || return 0
  local tracee=''
  read -r tracee _ 2>/dev/null <"/proc/$tracer/task/$tracer/children" || true
  kill -KILL $tracee "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
}

# A same-size edit in place as the run opens the file for its read (after
# the open, before the read's look at the file's size and times) and again
# as it closes it, within one tick of a clock that stamps files once a tick
# (ramfs's): the file's size and times are those the read saw, and only its
# bytes tell. The run must not write its text over the second edit: it
# stops, or (had its read seen that edit) keeps it. Rounds go on until 3
# of them landed both edits within one tick.
# runs alone
case_a_same_size_edit_within_one_tick_on_ramfs() {
  needs_strace
  needs_root_and_posix
  mkdir ram
  local reason
  reason=$(mount -t ramfs ramfs ram 2>&1) || cannot_run "no ramfs mount here: $reason"
  # A round that fails may leave its run stopped on the mount.
  at_exit+=(end_round "umount $(printf %q "$work/ram")")
  same_size_edits_within_one_stamp ram hosts "one tick of ramfs's clock"
}

# The rounds of a same-size edit as the run opens FOLDER/hosts for its read
# and again as it closes it, until 3 of them landed both edits within one
# stamp of the file system's clock (STAMP, for the messages); LISTING is
# what FOLDER must hold after each round.
same_size_edits_within_one_stamp() {
  local folder=$1 listing=$2 stamp=$3
  # 127.0.0.1 becomes 127.0.0.8, then 127.0.0.9.
  local edited=${blocked_hosts/127.0.0.1 /127.0.0.9 } opened read_open closed read_close
  printf '%s' "$blocked_hosts" >"$folder/hosts"
  # The second open of the file is the read's (the first, the lock's).
  strace -qq -n -o numbered -e trace=openat,close "${program[@]}" -file "$folder/hosts" \
    >/dev/null 2>&1 </dev/null
  read -r opened read_open closed read_close < <(awk -v file="\"$folder/hosts\"" '
    { number = $0; sub(/^\[ */, "", number); sub(/\].*/, "", number) }
    / openat\(/ { opens++; if (index($0, file) && ++seen == 2) { open = number; at = opens } }
    / close\(/ { closes++; if (at) { print open, at, number, closes; exit } }' numbered)
  [[ -n $read_close ]] || fail "no close after the read's open: $(cat numbered)"
  printf '%s' "$edited" >edited
  expected_text edited >edited-new
  local round tick same=0 started
  coproc editor { python3 -c "$same_size_editor" "$folder/hosts" 48 "$opened" "$closed" 8 9; }
  for round in $(seq 30); do
    printf '%s' "$blocked_hosts" >"$folder/hosts"
    started=$(date +%s)
    strace -qq -o /dev/null -e trace=openat,close -e inject="openat:signal=STOP:when=$read_open" \
      -e inject="close:delay_enter=50000:when=$read_close" "${program[@]}" -file "$folder/hosts" \
      >out 2>err </dev/null &
    tracer=$!
    echo "$tracer" >&"${editor[1]}"
    read -r -t 60 tick <&"${editor[0]}" || fail "round $round: the editor did not answer"
    [[ $tick == same || $tick == apart ]] || fail "round $round: the edits were not made: $tick"
    set +e
    wait "$tracer"
    status=$?
    set -e
    run_window=("$started" "$(date +%s)")
    if [[ $status == 0 ]]; then
      expect_entry "$success_text"
      cmp -s "$folder/hosts" edited-new ||
        fail "round $round ($tick): success, and the second edit undone: $(printf '%q' "$(cat "$folder/hosts")")"
    else
      expect_status 1
      expect_entry "${fatal_text}$folder/hosts: the file changed while it was being cleaned; it was left as it is"$'\n'
      expect_bytes "$folder/hosts" "$edited"
    fi
    [[ $(ls -A "$folder") == "$listing" ]] ||
      fail "round $round: left beside the file: $(ls -A "$folder")"
    [[ $tick != same ]] || same=$((same + 1))
    ((same < 3)) || break
  done
  ((same > 0)) || cannot_run "no round of $round landed both edits within $stamp"
  echo "$round rounds, $same of them with both edits within $stamp"
}

# A run stopped while its journal was still under the partial name leaves one
# of three things there: a whole journal (the rename had not reached the disk
# while the rewrite's first writes had), which is played back like one under
# its final name; the first part of one, or zeros where the disk never filled
# in its bytes (stopped while writing it, before the file was touched), which
# is removed; or a file someone else keeps under that name, which is passed
# over. Each time the run goes on to clean the file.
case_partial_journals_are_settled_removed_or_passed_over() {
  local kind partial=hosts.hostsclean-partial windows=() size
  printf '%s' "$blocked_hosts" >former
  printf '%s' "$unblocked_hosts" >new
  for kind in whole cut_in_the_header cut_after_the_path cut_in_the_text cut_one_byte_short \
    never_filled_in foreign; do
    rm -f hosts hosts.hostsclean-*
    if [[ $kind == whole ]]; then
      # Torn where cleaning it as it is would not give the new text.
      { head -c 33 new && tail -c +34 former; } >hosts
    else
      cp former hosts
    fi
    [[ ${HOSTSCLEAN_E2E_PLATFORM:-posix} == posix ]] || windows=("$(windows_path "$(pwd -P)/hosts")")
    python3 "$e2e_dir/make_journal.py" former hosts "${windows[@]}" >journal
    size=$(stat -c %s journal)
    case $kind in
      whole) cp journal "$partial" ;;
      cut_in_the_header) head -c 20 journal >"$partial" ;;
      cut_after_the_path) head -n 2 journal >"$partial" ;;
      cut_in_the_text) head -c $((size - 30)) journal >"$partial" ;;
      cut_one_byte_short) head -c $((size - 1)) journal >"$partial" ;;
      # Its length reached the disk, its bytes did not.
      never_filled_in) head -c "$size" /dev/zero >"$partial" ;;
      foreign) printf 'my own notes\r\n\0\377 not a journal\n' >"$partial" ;;
    esac
    cp "$partial" partial-before
    run -file hosts
    if [[ $kind == foreign && ${HOSTSCLEAN_E2E_PLATFORM:-posix} == windows ]]; then
      # An elevated run has no place for its journal but beside the file,
      # where someone's file holds the name: it stops before it touches
      # anything, and names the file in the way.
      expect_status 1
      grep -qF "no place would keep the former text for the rewrite: create " err &&
        grep -qF 'hosts.hostsclean-partial: ' err || fail "$kind: $(cat err)"
      expect_bytes hosts "$blocked_hosts"
      cmp -s "$partial" partial-before || fail "$kind: the file under the partial name was touched"
      continue
    fi
    expect_status 0
    expect_entry "$success_text"
    expect_bytes hosts "$unblocked_hosts"
    expect_no_journal
    if [[ $kind == foreign ]]; then
      cmp -s "$partial" partial-before || fail "$kind: the file under the partial name was touched"
    else
      [[ ! -e $partial ]] || fail "$kind: the partial journal is left"
    fi
  done
}

loop_devices=()
# Unmounts the case's disk and detaches every loop device it attached.
detach_disks() {
  umount "$work/disk" 2>/dev/null || true
  local device
  for device in "${loop_devices[@]}"; do
    losetup -d "$device" 2>/dev/null || true
  done
  loop_devices=()
}

# Attaches IMAGE to the first free loop device, named in $attached.
attach_disk() {
  attached=$(losetup --find --show "$1" 2>&1) || cannot_run "no loop device here: $attached"
  loop_devices+=("$attached")
}

# A run stopped mid-rewrite on a disk that is then detached and attached again
# under another loop device (as a USB disk plugged in again, or a volume group
# activated in another order): the file's device number is another, and it is
# still the same file; its journal is played back.
case_a_disk_back_under_another_device_number() {
  needs_strace
  needs_root_and_posix
  command -v mkfs.ext4 >/dev/null || cannot_run "no mkfs.ext4 on this machine (e2fsprogs)"
  truncate -s 16M disk.img spare.img
  mkfs.ext4 -q -F disk.img
  mkdir disk
  at_exit+=(detach_disks)
  local reason first
  attach_disk disk.img
  first=$attached
  reason=$(mount "$first" disk 2>&1) || cannot_run "no mount of a loop device here: $reason"
  make_block_list $((256 << 10)) disk/hosts
  expected_text disk/hosts >new
  stop_before_the_cut disk/hosts
  local journal=$work/disk/hosts.hostsclean-journal device
  [[ -f $journal ]] || fail "no journal after the stop"
  device=$(stat -c %d disk/hosts)
  detach_disks
  # The device just freed goes to another image, so the disk gets another.
  attach_disk spare.img
  attach_disk disk.img
  [[ $attached != "$first" ]] || fail "the disk came back as $first again"
  mount "$attached" disk
  [[ $(stat -c %d disk/hosts) != "$device" ]] || fail "the disk came back under device number $device again"
  run -file disk/hosts
  expect_status 0
  expect_entry "$success_text"
  cmp -s disk/hosts new || fail "the file on the disk attached again is not the new text"
  [[ ! -e $journal ]] || fail "the journal is left"
}

# Settling a torn file holds its text, its journal's, and the new text at
# once. Memory that runs out as the new text is made (from its first mmap
# after the settling's read of the file, every mmap fails and the break
# stays where it is) is reported, and neither file nor journal is touched:
# the next run can still settle them.
case_memory_running_out_while_settling() {
  needs_strace
  [[ -z ${HOSTSCLEAN_E2E_SANITIZED:-} ]] ||
    cannot_run "the sanitizers' allocator ends the program when memory runs out"
  make_block_list $((4 << 20)) input
  expected_text input >new
  local folder mmaps breaks
  for folder in traced settled; do
    mkdir "$folder" && cp input "$folder/hosts"
    (cd "$folder" && stop_before_the_cut hosts)
    [[ -f $folder/hosts.hostsclean-journal ]] || fail "no journal after the stop"
  done
  cd traced
  strace -qq -o trace -e trace=openat,close,mmap,brk "${program[@]}" -file hosts >/dev/null 2>&1 </dev/null
  # The lock's open of the file comes first, then the settling's read.
  read -r mmaps breaks < <(awk '/^mmap\(/ { mmaps++ } /^brk\(/ { breaks++ }
    /^openat\(.*"hosts", O_RDONLY/ { opened++; if (opened == 2) reading = $NF }
    reading != "" && $1 == "close(" reading ")" { read = 1; next }
    read && /^mmap\(/ { print mmaps, breaks + 1; exit }' trace) ||
    fail "no allocation after the settling's read: $(cat trace)"
  cd ../settled
  cp hosts torn && cp hosts.hostsclean-journal journal-before
  # A break below the one asked is the C library's sign of no room.
  run_command strace -qq -o /dev/null -e trace=mmap,brk -e inject="mmap:error=ENOMEM:when=$mmaps+" \
    -e inject="brk:retval=0:when=$breaks+" "${program[@]}" -file hosts
  expect_status 1
  expect_entry "${fatal_text}hosts: not enough memory to clean the file"$'\n'
  cmp -s hosts torn || fail "the torn file was touched"
  cmp -s hosts.hostsclean-journal journal-before || fail "the journal was touched"
  run -file hosts
  expect_status 0
  cmp -s hosts ../new || fail "the next run did not settle the file"
  expect_no_journal
}
