#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace hostsclean::testing {

// Files held in memory, with what has reached the disk kept apart from what
// was only written or named: on POSIX a name, a new folder's among them, is
// durable once its folder is flushed; in the Windows model (NTFS, whose log
// keeps changes of names in order) every name changed before a file's flush
// is durable with it, a rename (written through or not) only with a later
// flush, and a folder's flush does nothing. In the Windows model a file open
// for the rewrite keeps every other writer out until it is closed, as its
// share mode does. Every call is recorded as a line of text ("write hosts 0
// 28"), and the calls named by failOn() fail, after writing part of their
// bytes if asked. cutPowerAt() stops the machine as a chosen call begins;
// killAt() stops only the run, leaving what it wrote where reads see it and
// the disk as it was, until startAgain().
class FakeFileSystem final : public FileSystem {
 public:
  struct Failure {
    Failure(std::string failingOperation, int nth = 1, std::size_t landing = 0,
            NativeString onPath = {})
        : operation(std::move(failingOperation)),
          occurrence(nth),
          bytesWrittenFirst(landing),
          path(std::move(onPath)) {}

    std::string operation;  // "read", "open", "create", "write", "truncate", "flush", "close",
                            // "read back", "query", "point",
                            // "rename", "remove", "flush folder", "create folders" or "lock"
    int occurrence;         // the nth call of that operation (on `path`, if given) fails
    std::size_t bytesWrittenFirst;  // for "write": how much lands before it fails
    NativeString path;              // empty: any path
  };

  // What one change that had not reached the disk becomes in a power cut;
  // asked once for each such change (a name, a cut, a 4 KiB piece of a
  // write), in order. A name or a cut is lost or kept; a piece may also be
  // torn, each of its 512-byte sectors old or new (asked again for each:
  // lost means old), or reach the disk as garbage, as SQLite's crash test
  // has it.
  enum class Landing { lost, kept, torn, garbage };
  using Keep = std::function<Landing()>;

  // A file that is on disk, name and all, owned by `user` with mode 0644
  // unless `standing` says otherwise.
  void put(const NativeString& path, std::string content,
           std::optional<NameStanding> standing = std::nullopt);
  // Gives the file at `path` the name `link` too, in place of what was
  // there, as `ln -f` does.
  void hardLink(const NativeString& link, const NativeString& path);
  // Makes `alias` another spelling of `path`, as a link or "./" would.
  void alias(const NativeString& alias, const NativeString& path) { aliases_[alias] = path; }
  // What a reader of the path sees now; nullopt when nothing is there.
  std::optional<std::string> contents(const NativeString& path) const;
  std::set<NativeString> paths() const;
  // Another program's changes, on disk at once; each is refused (false)
  // where the Windows model keeps other writers out.
  // Gives the path another file, as an editor's save does.
  bool replace(const NativeString& path, std::string content);
  // Writes `bytes` over the file at `offset` and, when asked, sets its
  // write time back (as cp -p, rsync -t and touch -r do), and in the Windows
  // model its change time too, as any program that may write a file's
  // attributes can there.
  bool editInPlace(const NativeString& path, std::size_t offset, std::string_view bytes,
                   bool timePutBack);
  bool append(const NativeString& path, std::string_view bytes);
  // Cuts the file to `length` bytes, as `: > FILE` does to none.
  bool cut(const NativeString& path, std::size_t length);
  bool erase(const NativeString& path);
  // Sets the journal pointer of the file at `path`, on disk at once, as
  // anyone who may write the file can; an empty one takes it off.
  void setPointer(const NativeString& path, NativeString pointer);
  // The journal pointer of the file at `path`, as a reader sees it now.
  NativeString pointerOf(const NativeString& path) const;

  // Another program opens the file at `path` and holds it, as a scanner
  // does (Windows model): sharing its reading, and its writing where
  // `sharesWriting`, never its deletion. While it holds, a removal or a
  // rename by any name of the file fails, and so does an open for writing
  // where it keeps writers out, as each does once the retries are over. It
  // cannot open a file whose deletion a handle of the run holds (a new
  // file's, from createNew()), nor keep writers out of one the run has open
  // for writing. False where it could not open the file.
  bool holdOpen(const NativeString& path, bool sharesWriting);
  // Another program maps a view of the file at `path` (Windows model),
  // through a handle that shares everything, even a file whose deletion the
  // run's handle holds: while the view lasts, every cut of the file and
  // every removal of it, by name or through a handle, fails, as each does
  // once the retries are over; opens, writes and renames go on. False where
  // nothing is at the path.
  bool mapView(const NativeString& path);
  void letGo() {
    holder_.reset();
    viewed_.reset();
  }

  void failOn(Failure failure) { failures_.push_back({std::move(failure), 0}); }
  void cutPowerAt(std::size_t call, Keep keep);
  void killAt(std::size_t call) { killCall_ = call; }
  void startAgain() {
    killCall_.reset();
    off_ = afterPowerCut.has_value();
  }

  std::vector<std::string> calls;
  // The index in `calls` of the first that is `call`, or starts with it when
  // `prefix`; fails the test and gives the number of calls when none is.
  std::size_t indexOf(const std::string& call, bool prefix = false) const;
  // Runs as each call begins, before it takes effect.
  std::function<void(const std::string& call)> beforeCall;
  // What the disk held after the power cut: each file, as the next boot finds it.
  std::optional<std::map<NativeString, std::string>> afterPowerCut;
  // The journal pointers on those files that the cut left.
  std::map<NativeString, NativeString> pointersAfterPowerCut;
  StateFolder stateFolder{.path = nativeFromAscii("/state/hostsclean")};
  std::set<NativeString> readOnlyFolders;
  // What a failing "lock" does: another process holds the lock, the file
  // system takes none, or the lock fails.
  enum class LockFailure { busy, unsupported, broken };
  LockFailure lockFailure = LockFailure::busy;
  Owner user = "1000";
  // The device number of the disk, which a boot may change on POSIX.
  std::uint64_t device = 1;
  bool windowsModel = false;
  // A clock too coarse to tell changes apart: no change moves a file's
  // times, and every read is of a file that changed within the step. In the
  // Windows model every read is racy whatever the clock, as on Windows,
  // where no time of a file is beyond a program's reach.
  bool coarseClock = false;
  // Whether files keep a journal pointer (RewriteFile::pointToJournal).
  bool keepsPointers = true;
  // The run that thisRun() names, and the processes of this host that are
  // running (a pid and its start; any other field is not looked at).
  RunIdentity run{.host = "host", .boot = "boot", .pid = 100, .start = 1, .pidNamespace = 5};
  std::vector<RunIdentity> liveRuns;
  // What kill(pid, 0) answers for a pid in `liveRuns` (EPERM: another
  // user's process), and whether the process's start can be read.
  int liveKillError = 0;
  bool startsReadable = true;
  // How long each call takes on the clock that now() reads (pauses take
  // their own time), and the bytes the reads of journals' names brought in.
  std::chrono::milliseconds callTime{0};
  std::uint64_t bytesReadUnfollowed = 0;
  // Folders on disk, name and all; others are made by createFolders().
  std::set<NativeString> folders{nativeFromAscii("/"), nativeFromAscii("/state")};

  ReadResult readFile(const NativeString& filePath) override;
  OpenResult openForRewrite(const NativeString& filePath) override;
  OpenResult openUnfollowed(const NativeString& filePath) override;
  GuardedRead readUnfollowed(const NativeString& filePath) override;
  OpenResult createNew(const NativeString& filePath) override;
  Error removeFile(const NativeString& filePath) override;
  Error flushFolder(const NativeString& folderPath) override;
  FoldersMade createFolders(const NativeString& folderPath) override;
  StateFolder userStateFolder() override { return stateFolder; }
  Accounts accounts() override {
    return {.runUser = user, .system = {{.id = "0", .name = "root"}}, .ownerLabel = "user "};
  }
  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override;
  std::unique_ptr<InterruptHold> holdInterrupts() override;
  // As readUnfollowed, its first 4 KiB.
  GuardedRead readHeadUnfollowed(const NativeString& filePath) override;
  RunIdentity thisRun() override { return run; }
  RunFacts factsOf(const RunIdentity& other) override;
  // Recorded as "pause", so that a test can end another run there.
  void pause(std::chrono::milliseconds time) override;
  std::chrono::steady_clock::time_point now() override { return clock_; }
  bool removalIsFinal() const override { return !windowsModel; }

  // For the fake's own handles: RewriteFile::renameTo, recorded as
  // "rename FROM TO", and RewriteFile::remove, recorded as "remove PATH",
  // which no holder stands in the way of.
  Error renameNew(const NativeString& fromPath, const NativeString& toPath);
  Error removeThroughHandle(const NativeString& filePath);
  // For the fake's own handles. Records the call; false when the machine is
  // off and the call must fail without effect.
  bool begin(std::string call);
  // Whether this call of `operation` on `path` is to fail; counts the call.
  std::optional<Failure> failureFor(const std::string& operation, const NativeString& path);
  // In the Windows model, what a file's flush does to the names.
  void flushedAFile();

  struct Change {
    std::uint64_t offset = 0;
    std::string bytes;
    std::optional<std::uint64_t> cutTo;
    void applyTo(std::string& data) const;
  };
  struct Node {
    std::string data;     // what reads see
    std::string durable;  // what survives a power cut
    std::vector<Change> unflushed;
    std::uint64_t index = 0;
    std::uint64_t version = 0;   // the change time: moves with every change
    std::uint64_t modified = 0;  // the write time, which a program can set back
    NameStanding standing;
    // Set by pointToJournal(), as reads see it, and as it is on disk: a
    // pointer reaches the disk with the file's next flush.
    NativeString pointer;
    NativeString durablePointer;
  };
  // Moves the node's change time, and its write time when asked, unless
  // the clock is coarse.
  void stamp(Node& node, bool writeTime) const;
  // How many names reach the node.
  std::uint64_t namesOf(const Node& node) const;
  FileIdentity identityOf(const Node& node) const;
  // A rewrite handle on the node was opened or closed.
  void heldForRewrite(const Node& node, bool held);
  // A handle that holds the node's deletion was opened or closed.
  void deletionHeld(const Node& node, bool held);
  // Whether a view another program mapped of the node lasts (mapView()).
  bool isViewed(const Node& node) const { return viewed_ && viewed_.get() == &node; }

 private:
  std::shared_ptr<Node> newNode(std::string content);
  NativeString resolve(const NativeString& path) const;
  // Whether another writer may change the file at the path.
  bool writableByOthers(const NativeString& path) const;
  // Each file as a power cut leaves it, and in `pointers` its pointer.
  std::map<NativeString, std::string> diskAfterPowerCut(
      const Keep& keep, std::map<NativeString, NativeString>& pointers) const;

  struct ArmedFailure {
    Failure failure;
    int seen;
  };
  std::vector<ArmedFailure> failures_;
  std::chrono::steady_clock::time_point clock_{};
  std::map<NativeString, std::shared_ptr<Node>> names_;
  std::map<NativeString, std::shared_ptr<Node>> durableNames_;
  std::map<NativeString, NativeString> aliases_;
  std::set<NativeString> newFolders_;  // made, but not yet durable in their parents
  std::multiset<const Node*> heldForRewrite_;
  std::multiset<const Node*> deletionHeld_;
  struct Holder {
    std::shared_ptr<Node> node;
    bool sharesWriting;
  };
  std::optional<Holder> holder_;
  std::shared_ptr<Node> viewed_;
  // Whether the holder holds the file at the path, and keeps writers out.
  bool holds(const NativeString& path, bool writing) const;
  Error removeName(const NativeString& filePath, bool throughHandle);
  // A handle of the kind `nodes` counts was opened or closed on `node`.
  static void countHandle(std::multiset<const Node*>& nodes, const Node& node, bool held);
  std::uint64_t nextIndex_ = 1;
  std::optional<std::size_t> powerCutCall_;
  std::optional<std::size_t> killCall_;
  Keep keep_;
  bool off_ = false;
};

}  // namespace hostsclean::testing
