#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_text.h"
#include "local_time.h"
#include "native_string.h"
#include "run_identity.h"

namespace hostsclean {

// What tells one file from another, and one state of it from a later one:
// device and inode (POSIX) or volume serial and file id (Windows), with the
// size, the time of the last write, and the time of the last change of any
// kind (st_ctim, which no program can set back; ChangeTime, which any
// program that may write the file's attributes can set, so that on Windows
// every read is racy and the bytes decide: ReadResult::racy).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint64_t changed = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Who owns a file, or may write it: the user id in decimal on POSIX, the SID
// as text ("S-1-5-18") on Windows; empty when the system did not tell.
using Owner = std::string;

struct Account {
  Owner id = {};
  std::string name = {};  // as a message names it
};

// Whom the trust rule (journalDistrust(), trust.h) knows besides a file's own
// owner.
struct Accounts {
  Owner runUser = {};  // the effective user id; the user of the process's token
  // The system's own accounts, which could change any file there anyway:
  // root on POSIX; Administrators, SYSTEM and TrustedInstaller on Windows.
  std::vector<Account> system = {};
  // What a message puts before an owner that does not name itself: "user "
  // before a POSIX user id; nothing before a SID.
  std::string ownerLabel = {};
  // Windows: the run is elevated, so `runUser` stands for that user's
  // programs without elevation too, which share the SID.
  bool elevated = false;
};

// Who may write a file on POSIX besides its owner, as its permission bits
// and its access list (ACL) tell; ids in decimal.
struct PosixAccess {
  struct Entry {
    Owner id = {};
    bool writes = false;

    bool operator==(const Entry&) const = default;
  };
  Owner group = {};        // the file's group
  std::uint32_t mode = 0;  // its permission bits; with an access list, the group's are its mask
  // Where it has an access list: whether the list's entry for the file's
  // group lets it write, and the users and groups the list names.
  std::optional<bool> groupWrites = std::nullopt;
  std::vector<Entry> users = {};
  std::vector<Entry> groups = {};

  bool operator==(const PosixAccess&) const = default;
};

// A folder on the way to a name, as lstat tells it (POSIX).
struct FolderStanding {
  NativeString path = {};
  bool isFolder = false;
  Owner owner = {};
  std::uint32_t mode = 0;  // permission bits, the sticky one included
};

struct HandleState {
  Error error = {};
  FileIdentity identity = {};
  std::uint64_t names = 0;  // hard links; 0 once the file has no name left
};

struct ChecksumRead {
  Error error = {};
  std::uint64_t checksum = 0;
};

// What reading the file back and comparing it with a text found: the read's
// error, else whether the two are the same.
struct BytesCompared {
  Error error = {};
  bool same = false;
};

struct PointerSet {
  Error error = {};
  bool unsupported = false;  // the file system keeps no such pointer
};

// Where a file keeps its journal pointer on POSIX (RewriteFile::
// pointToJournal): whoever may write a file may set its user attributes.
constexpr std::string_view journalPointerAttribute = "user.hostsclean.journal";

// The command that takes the journal pointer off `file`, for a message
// that stops a run over it: "`setfattr -x user.hostsclean.journal FILE`",
// FILE quoted for the shell where it needs to be.
inline std::string pointerRemoval(const NativeString& file) {
  std::string path = toUtf8(file);
  if (path.empty() || path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789/._-+,:@") != std::string::npos) {
    std::string quoted = "'";
    for (const char c : path) {
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    path = quoted + "'";
  }
  return "`setfattr -x " + std::string(journalPointerAttribute) + " " + path + "`";
}

// An open file, written at explicit offsets. Closing it on destruction, when
// close() has not been called, is a last resort whose result is lost.
class RewriteFile {
 public:
  virtual ~RewriteFile() = default;
  // Writes all of `bytes` at `offset`, or fails.
  virtual Error writeAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual Error truncate(std::uint64_t length) = 0;
  // Returns once the file's data has reached the disk.
  virtual Error flush() = 0;
  virtual Error close() = 0;
  // Gives the open file a new name in the same folder; fails when the name
  // is taken. On Windows through the handle, so that a program that opened
  // the name since cannot stand in the way.
  virtual Error renameTo(const NativeString& toPath) = 0;
  // Takes the open file's name away; a name already gone is no error. On
  // Windows through the handle: at once where the volume deletes as POSIX
  // does, else at the last handle's close, the name pending until then.
  virtual Error remove() = 0;
  // Whether the file, read back through this handle into `room` as
  // checksumBack() reads it, is exactly `bytes`; a read that fails tells
  // neither, and is the error.
  virtual BytesCompared holds(std::string_view bytes, std::span<char> room) = 0;
  // The checksum (PassingChecksum, checksum.h) of the whole file, read back
  // through this handle into `room`, memory the caller has done with, a
  // piece at a time (into memory of its own where `room` is empty), or the
  // read's error.
  virtual ChecksumRead checksumBack(std::span<char> room) = 0;
  // What the handle tells of its file now: another writer's change shows in
  // the identity, a removal or a replacement by rename as no name left.
  virtual HandleState state() = 0;
  // Leaves on the file the path of a journal that is not beside it, so that
  // a run of any user that may write the file finds it (LockResult::
  // journalPointer): an extended attribute on POSIX. Durable with the
  // file's next flush.
  virtual PointerSet pointToJournal(const NativeString& journalPath) = 0;
  // Takes the pointer away again; a file without one is no error, and a
  // failure leaves only a pointer to a journal that is gone.
  virtual void dropJournalPointer() = 0;
};

struct ReadResult {
  FileText content = {};
  Error error = {};
  bool missing = false;  // the error is that nothing exists at the path
  FileIdentity identity = {};
  // The file's times cannot tell a change made since the read, so only its
  // bytes tell it unchanged: on POSIX where it last changed less than its
  // file system's timestamp step before the read began (Git's "racy"
  // entries); on Windows always, since a program can set all four times
  // back.
  bool racy = false;
};

struct OpenResult {
  std::unique_ptr<RewriteFile> file = {};
  Error error = {};
  bool missing = false;
  bool exists = false;  // createNew() found something at the name
  FileIdentity identity = {};
};

// Held while it lives: keeps other runs from rewriting the same file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

struct LockResult {
  enum class Outcome {
    locked,    // `lock` holds the file
    unlocked,  // its file system takes no such lock: the run goes on without one
    // Nothing exists at the path; `resolvedPath` is its folder's, and its
    // name, where a journal of the file may still be found.
    missing,
    folderMissing,  // nothing exists at the path, nor the folder it names
    notRegular,     // a folder, a device, a pipe: the read reports it
    unopened,       // the file could not be opened: the read reports why
    busy,           // another process held a lock on it all the while
    // The run must stop: the locked file's own path could not be found, or
    // the lock failed for another reason than the ones above.
    failed,
  };
  Outcome outcome = Outcome::unopened;
  // Held while the run lasts; set only when the outcome is `locked`.
  std::unique_ptr<FileLock> lock = {};
  Error error = {};  // why it failed
  // The locked file's path with every link and alias resolved, one spelling
  // whatever spelling reached it (for a missing file: its folder's, and its
  // name); its identity and owner, as the locked handle tells them.
  NativeString resolvedPath = {};
  FileIdentity identity = {};
  Owner owner = {};
  // Whom its access list lets change its bytes or its access (Windows; as
  // NameStanding's; for a missing file, whom its folder lets add to it);
  // empty on POSIX.
  std::vector<Owner> writers = {};
  // Who else may write it (POSIX; none on Windows, where `writers` tells).
  std::optional<PosixAccess> access = std::nullopt;
  // The number of the file's volume that a remount or a boot keeps: the
  // volume serial on Windows; 0 on POSIX, whose device numbers may change.
  std::uint64_t volume = 0;
  // The journal a run left in a state folder, as the file points to it
  // (RewriteFile::pointToJournal); empty where it points to none.
  NativeString journalPointer = {};
};

// What a name holds, as the object opened there tells it; a link at the
// name is reported, never followed.
struct NameStanding {
  enum class Kind {
    missing,
    regular,
    link,   // a symbolic link or another reparse point
    other,  // a folder, a FIFO, a device, or a name the system cannot hold
  };
  Kind kind = Kind::missing;
  std::uint64_t links = 0;  // hard links of a regular file
  Owner owner;
  std::uint32_t mode = 0;  // permission bits on POSIX; 0 on Windows
  // Whom its access list lets change its bytes or its access (Windows, each
  // once, "S-1-3-4" (OWNER RIGHTS) as the owner itself); empty on POSIX,
  // where `mode` tells.
  std::vector<Owner> writers = {};
  // Windows: a mandatory label of High or above that forbids writing up, so
  // that no program without elevation may write it, whatever its access
  // list says. An object without a label counts as Medium.
  bool highLabel = false;
  // POSIX, for a regular file readUnfollowed() found: the groups its owner
  // is a member of, as the user database tells (gids in decimal), and the
  // folders from the root down to the one that holds the name.
  std::vector<Owner> ownerGroups = {};
  std::vector<FolderStanding> folders = {};
};

struct FoldersMade {
  Error error;
  std::vector<NativeString> made;  // the folders it created, from the top down
};

struct GuardedRead {
  FileText content;  // for a regular file only
  Error error;
  NameStanding standing;
  FileIdentity identity = {};  // of the regular file read
};

// This user's folder for the program's lasting state, when there is one that
// no one else could have changed.
struct StateFolder {
  NativeString path = {};     // empty: none to write in or look into
  std::string unusable = {};  // why `path` is empty
  // Not empty: a journal found there is refused for this reason, and none
  // is written there.
  std::string refusal = {};
};

// Defers, while it lives, what would stop the process from outside: Ctrl+C,
// Ctrl+Break and closing the console on Windows; SIGINT, SIGTERM and SIGHUP
// on POSIX.
class InterruptHold {
 public:
  virtual ~InterruptHold() = default;
};

// Everything a run does to files and to the process around it. Errors read
// "OPERATION PATH: TEXT", with the system's own text for what went wrong.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole of a regular file, opened for reading only and closed again;
  // anything else (a folder, a device, a pipe) is "read PATH: not a regular
  // file", found without blocking.
  virtual ReadResult readFile(const NativeString& filePath) = 0;
  // Opens an existing file for reading and writing, without truncating.
  virtual OpenResult openForRewrite(const NativeString& filePath) = 0;
  // As openForRewrite, to put a file's former text back. On Windows it waits
  // out, for a moment, another program that holds the file, where the
  // rewrite's own open takes an access error at its word: no administrator
  // rights.
  virtual OpenResult openForPutBack(const NativeString& filePath) {
    return openForRewrite(filePath);
  }
  // Opens the regular file at the name for writing, never through a link,
  // without blocking; anything else at the name is an error. A journal found
  // is cut through it before its removal by name.
  virtual OpenResult openUnfollowed(const NativeString& filePath) = 0;
  // The whole of the file at the name, unless the name holds anything but a
  // regular file (then only its standing), without following a link and
  // without blocking.
  virtual GuardedRead readUnfollowed(const NativeString& filePath) = 0;
  // As readUnfollowed, where only the first bytes of a journal, its header,
  // are wanted; what follows may be left out.
  virtual GuardedRead readHeadUnfollowed(const NativeString& filePath) {
    return readUnfollowed(filePath);
  }
  // Creates a new file for writing, for this user only (on Windows also
  // Administrators and SYSTEM, which could take it over anyway), whatever
  // its folder hands down; fails when anything exists at the name, a link
  // included.
  virtual OpenResult createNew(const NativeString& filePath) = 0;
  // A file already gone is no error; a read-only one is removed all the same.
  virtual Error removeFile(const NativeString& filePath) = 0;
  // Makes the names created or removed in a folder durable.
  virtual Error flushFolder(const NativeString& folderPath) = 0;
  // Creates a folder and the missing folders above it, for this user only
  // (as a new file is); a folder on the way that someone else could change
  // is an error. A new folder's name is durable once its parent is flushed.
  virtual FoldersMade createFolders(const NativeString& folderPath) = 0;
  // Never a temporary folder.
  virtual StateFolder userStateFolder() = 0;
  // The user the run acts as, and the system's own accounts.
  virtual Accounts accounts() = 0;
  // Takes an exclusive lock tied to the file at the path, waiting at most
  // `patience` for another process that holds one. The lock never blocks
  // this process's own reads and writes.
  virtual LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) = 0;
  virtual std::unique_ptr<InterruptHold> holdInterrupts() = 0;
  // This process, as its journals record it, and what this host tells now
  // of the process a journal records (judgeRun() decides what became of it).
  virtual RunIdentity thisRun() = 0;
  virtual RunFacts factsOf(const RunIdentity& run) = 0;
  // Lets `time` pass, while another run is waited for; `now` tells how long
  // the waiting took, the reads between the pauses included.
  virtual void pause(std::chrono::milliseconds time) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Whether a removal that succeeds has taken the name away for good, so
  // that only one that fails can leave a file behind: POSIX's unlink. On
  // Windows a name may stay past its removal while another program holds
  // the file, and a view mapped since may refuse the removal.
  virtual bool removalIsFinal() const = 0;
};

FileSystem& systemFileSystem();

// Whether a path kept as UTF-8 names the same place as `path`, as the
// platform compares names: byte for byte on POSIX; on Windows ordinal and
// ignoring case, as its file systems do.
bool isSamePath(std::string_view utf8, const NativeString& path);

// Each call is one write of a whole entry; failures have nowhere to go.
void writeStandardError(std::string_view utf8);
void writeStandardOutput(std::string_view utf8);

LocalTime currentLocalTime();

}  // namespace hostsclean
