# Cases where a system call of the run fails: each call of a traced run in
# turn, as the system can fail it, on the rewrite, on the settling of a
# stopped run and on the put-back after a failed step. Sourced by e2e.sh,
# whose helpers they use.

# Failures that are no fault of the run, keyed by the call and what it was
# made on (the ON of calls_to_fail), with why. At these points the run need
# not report the failure, nor leave nothing beside the file; the file must
# still be its former or its new text or be journaled, and the next run
# must leave the new text and nothing else.
declare -A harmless_failures=(
  [close file-read]="a descriptor only read from: nothing of the file is lost"
  [close journal]="a journal's descriptor, only read from"
  [ftruncate file-putback]="the put-back's cut to the former length: a file found holding
    exactly the former text once flushed is put back"
  [mmap -]="memory the C library asked for in a mapping: it takes it from the break instead"
  [close folder]="a folder's descriptor, opened to flush it, closed after the flush"
  [openat journal-absent]="a look for a journal where none is: the name's lstat then finds
    nothing there"
  [openat partial-absent]="a look for a journal where none is: the name's lstat then finds
    nothing there"
  [newfstatat ancestor]="a folder on the way to a journal's place, looked at for trust: one
    that cannot be looked at is not trusted, and the journal goes to the next place"
  [unlink journal]="the journal's removal, once the file is on disk with its new text: a good
    rewrite is reported as one, and the next run finds the file whole and removes the journal"
  [write stderr]="the entry itself: with standard error failing, nothing is left to tell"
  [munmap -]="the C library's own trim of a mapping it made larger, to align it: the rest stays
    mapped"
  [madvise -]="the C library's own ask for huge pages: the memory is used in small ones"
)
# The run's own identity, which its journal records so that other runs can
# tell whether it still runs.
for call in openat read close newfstatat; do
  harmless_failures[$call proc]="the run's boot id, pid namespace or start, which its journal
    records: without them another run cannot tell whether it still runs, and stops, naming it,
    unless both runs took the lock"
done
harmless_failures[uname -]="the host name the journal records: left empty, which a run elsewhere
  takes for another host's"
harmless_failures[fstatfs file-read]="the file system's timestamp step: unknown, so the coarsest is
  taken, and the file's bytes are compared once, before the first byte"
harmless_failures[fremovexattr file-rw]="the pointer to a journal, taken away once the file holds its
  new text on disk: one left names a journal that is gone, which a later run passes over"
# The journal made in the file's folder, before the file is touched: where
# any step of it fails, it is removed and the journal goes to the next
# place, the user's state folder.
for call in openat pwrite64 fsync; do
  harmless_failures[$call partial-new]="a step of the journal in the file's folder: it goes to the
    next place instead"
done
# A journal found and settled is opened for writing before the put-back, so
# that it can be cut to its header should its removal fail.
for call in openat newfstatat fcntl close; do
  harmless_failures[$call journal-cut]="the settled journal's descriptor, opened before the
    put-back so that it can be cut should its removal fail: the removal ends the settling all the
    same"
done
# Someone else's file at the partial name, which the run reads to tell
# whether it is a journal and whose run it is: where it cannot be read, it is
# passed over as one that is none, as it would be when read.
for call in openat newfstatat fcntl read close; do
  harmless_failures[$call partial]="a look at a file at the journal's partial name that is no
    journal of a live run's: the run passes it over, and its journal goes to the next place"
done
# The journal's descriptor stays open to its removal.
harmless_failures[close partial-new]="the journal's descriptor, closed once the journal is removed
  or, after a failed step, before it goes to the next place"
harmless_failures[ftruncate partial-new]="the journal's cut to its header after its removal
  failed: the file holds its new text on disk, and the next run finds it so and removes the
  journal"
harmless_failures[renameat2 partial]=${harmless_failures[fsync partial-new]}
harmless_failures[openat folder]=${harmless_failures[fsync partial-new]}
harmless_failures[fsync folder]=${harmless_failures[fsync partial-new]}
# The zone file, which the C library reads for the entry's local time: it
# gives the time in UTC instead.
for call in openat newfstatat read lseek close; do
  harmless_failures[$call zone]="the zone file of the entry's local time: it is given in UTC"
done

# Calls the system never fails with an error, which a failure injected
# there would only misrepresent, with why; they are counted, not failed.
declare -A never_failed=(
  [brk]="the kernel gives back the old break, not an error; an error given instead is taken by
    the C library for the new break"
  [geteuid]="it cannot fail"
  [rt_sigaction]="with a valid signal and handler it cannot fail"
  [exit_group]="it does not return"
  [getpid]="it cannot fail"
  [kill]="asked with signal 0 whether a process exists, it answers only no such process or not
    permitted"
)

# The operation an entry names for a failed call, where it is one.
declare -A operation_of=([pwrite64]=write [ftruncate]=truncate [fsync]=flush [renameat2]=rename
  [unlink]=remove [flock]=lock [read]=read [pread64]=read [fgetxattr]=read [mkdir]=create)

# The system calls of a run on -file hosts in the current folder, from the
# first open of the file (with --after NAME:J, from just after the J-th call
# of NAME, which the traced run fails as well) to the exit (with
# --through-settle, to the removal of the journal found), each as "NAME J
# ON": the J-th call of that name in its thread (strace counts each thread's
# calls of a name apart), ON what it was made on: the file (file-read, or
# file-rw as opened for the rewrite, file-putback for a put-back), the
# journal or its partial name (with -absent where nothing was there, -new as
# made, journal-cut as opened to be cut), a folder (ancestor where looked at for trust), the zone file,
# standard error, or "-". A run with no second thread is the usual one; with
# one, when=J fails the J-th call of that name in each.
calls_to_fail() {
  local after='' through=''
  [[ ${1:-} != --through-settle ]] || { through=settle && shift; }
  [[ ${1:-} != --after ]] || { after=$2 && shift 2; }
  local inject=()
  [[ -z $after ]] || inject=(-e "inject=${after%%:*}:error=${after#*:*:}:when=$(cut -d: -f2 <<<"$after")")
  strace -f -qq -o trace "${inject[@]}" "${program[@]}" -file hosts >/dev/null 2>&1 </dev/null || true
  awk -v after="${after%:*}" -v through="$through" '
    function kind(path, flags,  made) {
      made = flags ~ /O_CREAT/ ? "-new" : line ~ /= -1 ENOENT/ ? "-absent" : ""
      # A journal found, opened for writing to be cut before its removal.
      if (path ~ /hostsclean-journal"$/ && made == "" && flags ~ /O_WRONLY/) return "journal-cut"
      if (path ~ /hostsclean-journal"$/) return "journal" made
      if (path ~ /hostsclean-partial"$/) return "partial" made
      if (path == "\"hosts\"" || path ~ /\/hosts"$/)
        return flags == "" ? "file" : flags ~ /O_RDWR/ ? "file-rw" : "file-read"
      if (path ~ /zoneinfo|localtime/) return "zone"
      if (path ~ /^"\/proc\//) return "proc"
      if (flags ~ /O_DIRECTORY/) return "folder"
      return "-"
    }
    / resumed>/ { next }
    {
      tid = $1; line = $0; sub(/^[0-9]+ +/, "", line)
      name = line; sub(/\(.*/, "", name)
      if (name !~ /^[a-z0-9_]+$/) next
      seen[tid, name]++
      arguments = line; sub(/^[a-z0-9_]+\(/, "", arguments)
      split(arguments, argument, ", ")
      descriptor = argument[1]; sub(/\).*/, "", descriptor)
      result = line; sub(/.*\) += /, "", result); sub(/ .*/, "", result)
      on = "-"
      if (name == "openat") {
        on = kind(argument[2], argument[3])
        # The file opened for writing by the settling of a journal found,
        # before this run makes its own: for the put-back.
        if (on == "journal") found = 1
        if (on == "partial-new") made = 1
        if (on == "file-rw" && found && !made) on = "file-putback"
        if (result ~ /^[0-9]+$/) opened[result] = on
      } else if (descriptor == "AT_FDCWD") {
        on = kind(argument[2], "")
        if (on == "-" && name == "newfstatat") on = "ancestor"
      } else if (name ~ /^(unlink|readlink|mkdir|rename|getcwd)/) {
        on = kind(descriptor, "")
      } else if (descriptor in opened) {
        on = opened[descriptor]
      } else if (descriptor == "2") {
        on = "stderr"
      }
      if (!started && after == "" && name == "openat" && on ~ /^file/) started = 1
      if (started) print name, seen[tid, name], on
      if (!started && after != "" && (name ":" seen[tid, name]) == after) started = 1
      if (name == "close") delete opened[descriptor]
      if (through == "settle" && name == "unlink" && on == "journal") exit
    }' trace
}

# The errors a call is failed with: the input and output error every call
# of a file can give, no room for a write, and an interrupt where the call
# can be interrupted; memory calls run out of memory.
errors_for() {
  case $1 in
    pwrite64 | write | pwritev | writev) echo EIO ENOSPC EDQUOT EINTR ;;
    fsync | fdatasync) echo EIO ENOSPC EDQUOT ;;
    read | pread64 | ftruncate | flock | openat | close) echo EIO EINTR ;;
    mmap | munmap | mremap | brk | madvise) echo ENOMEM ;;
    *) echo EIO ;;
  esac
}

# The system's text for an error name; for memory, the run's own words.
error_text() {
  case $1 in
    EIO) echo "Input/output error" ;;
    ENOSPC) echo "No space left on device" ;;
    EDQUOT) echo "Disk quota exceeded" ;;
    EINTR) echo "Interrupted system call" ;;
    ENOMEM) echo "not enough memory" ;;
  esac
}

# One point: the folder made by SETUP, the run with the call failed (after
# FIRST, where given), then the next run. The run must end with 0, the new
# text and nothing beside the file (only an interrupt may be got past so),
# or with 0 and the entry of a failed read, the file untouched, or with 1,
# one entry giving the system's text for the failure, and the file its
# former text or a journal beside it; either way the next run leaves the
# new text and nothing else. A harmless failure asks less: see above.
fail_one_call() {
  local setup=$1 input=$2 first=$3 name=$4 when=$5 on=$6 error=$7
  local where="$name #$when ($on) failed with $error${first:+ after $first}"
  echo "$where"
  "$setup" "$input"
  local injections=(-e "inject=$name:error=$error:when=$when")
  if [[ -n $first ]]; then
    local first_name=${first%%:*} first_when first_error=${first##*:}
    first_when=$(cut -d: -f2 <<<"$first")
    if [[ $first_name == "$name" ]]; then
      injections=(-e "inject=$name:error=$error:when=$first_when..$when+$((when - first_when))")
    else
      injections+=(-e "inject=$first_name:error=$first_error:when=$first_when")
    fi
  fi
  run_command strace -f -qq -o /dev/null -e trace="$name${first:+,${first%%:*}}" "${injections[@]}" \
    "${program[@]}" -file hosts
  local text operation=${operation_of[$name]:-} message reason=${harmless_failures["$name $on"]:-}
  text=$(error_text "$error")
  if [[ -n $reason ]]; then
    ((status == 0 || status == 1)) || fail "$where: exit status $status; $(cat err)"
    ((status == 1)) || cmp -s hosts new || { [[ $(cat err) == *"Error reading hosts: "* ]] &&
      cmp -s hosts former; } || fail "$where: exit status 0 without the new text, nor a failed read"
    expect_former_new_or_journaled hosts former new "$where"
  elif [[ $status == 0 ]]; then
    message=$(entry_message "$where" && printf x)
    message=${message%x}
    if [[ $message == "Error reading hosts: "* ]]; then
      # A read that fails ends the run as usual, with the file untouched.
      [[ $message == *"$text"* ]] || fail "$where: the entry does not give $text: $message"
      cmp -s hosts former || fail "$where: the read failed, but the file was changed"
    else
      [[ $message == "$success_text" ]] || fail "$where: exit status 0 with the entry $message"
      # Only an interrupt may be got past, by calling again.
      [[ $error == EINTR ]] || fail "$where: the run reported success over the failure"
      cmp -s hosts new || fail "$where: the run reported success, but the file is not its new text"
    fi
    [[ -z $(beside_the_file) ]] || fail "$where: the run ended with 0, but left $(beside_the_file)"
  elif [[ $status == 1 ]]; then
    message=$(entry_message "$where" && printf x)
    message=${message%x}
    [[ $message == "$fatal_text"*$'\n' && ${message%$'\n'} != *$'\n'* ]] ||
      fail "$where: not one entry of a failure: $message"
    # After a first failure, a second one recovered from (an interrupt) leaves
    # the first to report.
    [[ $message == *"${operation:+$operation }"*"$text"* ||
      (-n $first && $message == *"$(error_text "${first##*:}")"*) ]] ||
      fail "$where: the entry does not give ${operation:+$operation ...: }$text: $message"
    cmp -s hosts former || [[ -n $(journals) ]] ||
      fail "$where: the run failed, leaving the file neither its former text nor journaled"
  else
    fail "$where: exit status $status; $(cat err)"
  fi
  run -file hosts
  [[ $status == 0 ]] || fail "$where: the next run failed: $(cat err)"
  expect_entry "$success_text"
  cmp -s hosts new || fail "$where: the next run did not leave the new text"
  [[ -z $(beside_the_file) ]] || fail "$where: the next run left $(beside_the_file)"
}

# What the folder and the state folder hold but the file, the texts it is
# checked against and the run's streams.
beside_the_file() {
  { ls -A && find "$XDG_STATE_HOME" -type f 2>/dev/null; } |
    grep -vx -e hosts -e out -e err -e former -e new -e state ${stray_partial:+-e "$stray_partial"} ||
    true
}

# The message of the one entry on standard error, after its date and time.
entry_message() {
  local entry
  read_bytes entry err
  [[ $entry =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ (.*)$ ]] ||
    fail "$1: no entry: $(printf '%q' "$entry")"
  expect_no_output
  printf '%s' "${BASH_REMATCH[1]}"
}

# How many points have failed so far: each says FAIL once as it fails.
failed_points() {
  cat point-*.log | grep -c '^FAIL' || true
}

# The points run this many at a time, each in a folder of its own; after
# the first few failed points no more start, and those are reported.
readonly points_at_once=4 failed_points_enough=3

# Fails each call of a run in turn, with each error errors_for gives it: the
# run made on a folder that SETUP INPUT makes (the file "hosts", and what
# else the run is to find), its calls from the first open of the file or,
# with FIRST as NAME:J:ERROR, from just after that call, which fails too;
# with THROUGH as --through-settle, to the removal of the journal found.
# INPUT is the file's former text.
fail_each_call() {
  local setup=$1 input=$2 first=${3:-} through=${4:-} name when on error failed=0 point=0
  local -A unfailed=()
  expected_text "$input" >new
  mkdir traced
  # Its state folder where each point has its own: the run looks at its
  # folders, and the count of each call must be the points' count.
  (
    cd traced && export XDG_STATE_HOME=$PWD/state && "$setup" "../$input" &&
      calls_to_fail $through ${first:+--after "$first"} >../calls
  )
  [[ -s calls ]] || fail "the traced run made no call to fail"
  [[ -z $first ]] || grep -q . calls || fail "nothing after $first"
  while read -r name when on; do
    if [[ -n ${never_failed[$name]:-} ]]; then
      unfailed[$name]=$((${unfailed[$name]:-0} + 1))
      continue
    fi
    for error in $(errors_for "$name"); do
      point=$((point + 1))
      mkdir "point-$point"
      # The texts compared with are only read: linked, not copied.
      (
        cd "point-$point" && export XDG_STATE_HOME=$PWD/state && ln "../$input" former &&
          ln ../new new && fail_one_call "$setup" former "$first" "$name" "$when" "$on" "$error"
      ) >"point-$point.log" 2>&1 &
      while (($(jobs -rp | wc -l) >= points_at_once)); do
        wait -n || true
      done
      failed=$(failed_points)
      ((failed < failed_points_enough)) || break 2
    done
  done <calls
  wait
  failed=$(failed_points)
  if ((failed > 0)); then
    grep -h '^FAIL' point-*.log | head -n "$failed_points_enough" >&2
    fail "$failed of the $point points started failed"
  fi
  echo "$point failed calls over $(wc -l <calls) calls, all reported or harmless, all settled by the next run"
  for name in "${!unfailed[@]}"; do
    echo "${unfailed[$name]} calls of $name not failed: ${never_failed[$name]}"
  done
}

# The sanitizers make system calls of their own (a pipe and writes to it, to
# tell whether memory can be read), whose failure they take for the
# program's fault.
needs_the_calls_of_the_program_alone() {
  needs_strace
  [[ -z ${HOSTSCLEAN_E2E_SANITIZED:-} ]] ||
    cannot_run "the sanitizers' own system calls would be failed with the program's"
}

# The file as it was: the run rewrites it.
a_file_to_clean() {
  cp "$1" hosts
  stamp_ahead hosts
}

# The file torn as a run stopped before its cut leaves it (its new text,
# then the rest of its former one), and that run's journal.
a_torn_file_and_its_journal() {
  cp "$1" hosts
  stop_before_the_cut hosts
  [[ -f hosts.hostsclean-journal ]] || fail "no journal after the stop"
  stamp_ahead hosts
}

case_a_failed_call_at_every_step_small_crlf_file() {
  needs_the_calls_of_the_program_alone
  printf '%s' "$blocked_hosts" >input
  fail_each_call a_file_to_clean input
}

case_a_failed_call_at_every_step_5mib_block_list() {
  needs_the_calls_of_the_program_alone
  make_block_list $((5 << 20)) input
  fail_each_call a_file_to_clean input
}

# A file of someone else's at the journal's partial name beside the file:
# the run passes it over and keeps its journal in the state folder, with a
# pointer to it on the file. It is left as it is.
stray_partial=''
a_file_beside_a_stray_partial() {
  a_file_to_clean "$1"
  printf 'not a journal\n' >"$stray_partial"
}

case_a_failed_call_at_every_step_with_the_journal_in_the_state_folder() {
  needs_the_calls_of_the_program_alone
  printf '%s' "$blocked_hosts" >input
  stray_partial=hosts.hostsclean-partial
  fail_each_call a_file_beside_a_stray_partial input
}

# The settling alone, to the journal's removal: the rewrite after it is the
# one the cases above fail.
case_a_failed_call_at_every_step_of_settling_a_torn_small_file() {
  needs_the_calls_of_the_program_alone
  printf '%s' "$blocked_hosts" >input
  fail_each_call a_torn_file_and_its_journal input '' --through-settle
}

case_a_failed_call_at_every_step_of_settling_a_torn_3mib_block_list() {
  needs_the_calls_of_the_program_alone
  make_block_list $((3 << 20)) input
  fail_each_call a_torn_file_and_its_journal input '' --through-settle
}

# The cut fails, so the former text is put back; then each call of that
# put-back fails in turn. On the large file the second write fails instead.
case_a_failed_call_at_every_step_of_the_put_back() {
  needs_the_calls_of_the_program_alone
  printf '%s' "$blocked_hosts" >small
  make_block_list $((3 << 20)) large
  mkdir small-sweep large-sweep
  (cd small-sweep && cp ../small input && fail_each_call a_file_to_clean input ftruncate:1:EIO)
  local second_write
  (cd large-sweep && cp ../large input && mkdir traced-once && cd traced-once && cp ../input hosts &&
    stamp_ahead hosts && calls_to_fail | awk '$1 == "pwrite64" && $3 == "file-rw" { n++; if (n == 2) print $2 }' >../second)
  second_write=$(cat large-sweep/second)
  [[ -n $second_write ]] || fail "the large file's rewrite took one write"
  (cd large-sweep && fail_each_call a_file_to_clean input "pwrite64:$second_write:ENOSPC")
}

# The journal's name is on disk before the file's first byte changes: its
# folder is flushed after the journal's rename and before the first write
# of the file. (A flush left out makes no call for the sweeps to fail.)
case_the_journals_folder_is_flushed_between_its_rename_and_the_first_write() {
  needs_strace
  printf '%s' "$blocked_hosts" >hosts
  run_command strace -f -qq -o calls -y -e trace=renameat2,fsync,pwrite64 "${program[@]}" -file hosts
  expect_status 0
  expect_entry "$success_text"
  awk -v folder="<$(pwd -P)>" -v file="<$(pwd -P)/hosts>" '
    / renameat2\(/ && /hostsclean-journal"/ { renamed = NR }
    / fsync\(/ && index($0, folder) && renamed && !written { flushed = NR }
    / pwrite64\(/ && index($0, file) && !written { written = NR }
    END { exit !(renamed && flushed && written) }' calls ||
    fail "the folder was not flushed between the rename and the first write: $(cat calls)"
}
