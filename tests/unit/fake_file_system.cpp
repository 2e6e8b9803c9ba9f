/*
 * Every file operation here runs on maps held in memory, and most go the same way: begin() records
 * the call and says whether the machine is still on, failureFor() says whether a failure was armed
 * for it, and only then does the operation change names or nodes. Handles share their node with
 * the map of names, so a rename or a removal leaves an open handle working on the same node.
 * Written bytes show in the node's data at once and wait in its list of unflushed changes until a
 * flush copies them to the durable side. Names have a durable map of their own, which a folder's
 * flush brings up to date on POSIX.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "checksum.h"

namespace hostsclean::testing {
namespace {

// A write reaches the disk in pieces of this size, each on its own.
constexpr std::size_t diskBlock = 4096;

Error injected(const std::string& operation, const NativeString& path) {
  return Error(operation + " " + toUtf8(path) + ": injected failure");
}

Error poweredOff(const std::string& operation, const NativeString& path) {
  return Error(operation + " " + toUtf8(path) + ": the power is off");
}

Error heldByAnother(const std::string& operation, const NativeString& path) {
  return Error(operation + " " + toUtf8(path) + ": another program holds it (sharing violation)");
}

Error viewedByAnother(const std::string& operation, const NativeString& path) {
  return Error(operation + " " + toUtf8(path) + ": another program holds it (a mapped view)");
}

class FakeRewriteFile final : public RewriteFile {
 public:
  // `keepsWritersOut`: another program's changes are refused while it is
  // open; `holdsDeletion`: no other program opens it while it is open.
  FakeRewriteFile(FakeFileSystem& fileSystem, NativeString path,
                  std::shared_ptr<FakeFileSystem::Node> node, bool keepsWritersOut,
                  bool holdsDeletion = false)
      : fileSystem_(fileSystem),
        path_(std::move(path)),
        node_(std::move(node)),
        keepsWritersOut_(keepsWritersOut),
        holdsDeletion_(holdsDeletion) {
    // Each hold taken here is given back by release() under the same flag, so the file system's
    // sets of held nodes follow the open handles.
    if (keepsWritersOut_) {
      fileSystem_.heldForRewrite(*node_, true);
    }
    if (holdsDeletion_) {
      fileSystem_.deletionHeld(*node_, true);
    }
  }

  ~FakeRewriteFile() override {
    // After close() nothing is left to do or record. Otherwise the line goes straight into
    // `calls`, past begin() and failureFor(), so a failure armed for "close" is not used up here.
    if (open_) {
      fileSystem_.calls.push_back("close " + toUtf8(path_) + " (on destruction)");
      release();
    }
  }

  Error writeAt(std::uint64_t offset, std::string_view bytes) override {
    if (!begin("write", " " + std::to_string(offset) + " " + std::to_string(bytes.size()))) {
      return poweredOff("write", path_);
    }
    const auto failure = fileSystem_.failureFor("write", path_);
    // A failing write may still land its first bytes, but never more than it was given.
    const std::size_t length =
        failure ? std::min(failure->bytesWrittenFirst, bytes.size()) : bytes.size();
    // Every piece is a change of its own, so a power cut can decide about each. The pieces count
    // from the write's offset, not from block borders: 5000 bytes at offset 100 become 4096 bytes
    // at 100 and 904 at 4196. An empty write records no change and moves no time.
    for (std::size_t done = 0; done < length; done += diskBlock) {
      record({offset + done, std::string(bytes.substr(done, std::min(diskBlock, length - done))),
              std::nullopt});
    }
    return failure ? injected("write", path_) : Error();
  }

  Error truncate(std::uint64_t length) override {
    if (!begin("truncate", " " + std::to_string(length))) {
      return poweredOff("truncate", path_);
    }
    if (fileSystem_.failureFor("truncate", path_)) {
      return injected("truncate", path_);
    }
    // This comes after the armed failures, so the call is counted for them even when a view
    // refuses it.
    if (fileSystem_.isViewed(*node_)) {
      return viewedByAnother("truncate", path_);
    }
    record({0, {}, length});
    return {};
  }

  Error flush() override {
    if (!begin("flush", "")) {
      return poweredOff("flush", path_);
    }
    if (fileSystem_.failureFor("flush", path_)) {
      return injected("flush", path_);
    }
    // The whole file becomes durable at once, its journal pointer with it. The waiting changes
    // must go too, or a later power cut would still decide about bytes already on disk.
    node_->durable = node_->data;
    node_->durablePointer = node_->pointer;
    node_->unflushed.clear();
    fileSystem_.flushedAFile();
    return {};
  }

  Error close() override {
    // The holds go first, whatever the call then returns: a close that fails, or comes after the
    // power went, must not leave the node held. It also means the file is already let go when
    // beforeCall runs for this close.
    release();
    if (!begin("close", "")) {
      return poweredOff("close", path_);
    }
    return fileSystem_.failureFor("close", path_) ? injected("close", path_) : Error();
  }

  // By the name, as POSIX does.
  Error renameTo(const NativeString& toPath) override {
    Error err = fileSystem_.renameNew(path_, toPath);
    // The handle follows its file only when the rename worked, since later calls are recorded,
    // matched against armed failures and removed by this path.
    if (!err) {
      path_ = toPath;
    }
    return err;
  }

  // What goes is the name the handle now has, so after renameTo() it is the new one. The node
  // lives on at least as long as this handle.
  Error remove() override { return fileSystem_.removeThroughHandle(path_); }

  BytesCompared holds(std::string_view bytes, std::span<char>) override {
    if (!begin("read back", "")) {
      return {.error = poweredOff("read", path_)};
    }
    if (fileSystem_.failureFor("read back", path_)) {
      return {.error = injected("read", path_)};
    }
    // The comparison is with what reads see, not with the durable copy, so a match does not show
    // that the bytes would survive a power cut.
    return {.same = node_->data == bytes};
  }

  ChecksumRead checksumBack(std::span<char>) override {
    if (!begin("read back", "")) {
      return {.error = poweredOff("read", path_)};
    }
    if (fileSystem_.failureFor("read back", path_)) {
      return {.error = injected("read", path_)};
    }
    return {.checksum = passingChecksumOf(node_->data)};
  }

  PointerSet pointToJournal(const NativeString& journalPath) override {
    if (!begin("point", " " + toUtf8(journalPath))) {
      return {.error = poweredOff("point", path_)};
    }
    if (fileSystem_.failureFor("point", path_)) {
      return {.error = injected("point", path_)};
    }
    // A lack of support is reported apart from errors, and only after an armed failure had its
    // turn.
    if (!fileSystem_.keepsPointers) {
      return {.unsupported = true};
    }
    // Only the visible pointer changes, and the file's times stay as they are. flush() copies the
    // pointer to the durable side.
    node_->pointer = journalPath;
    return {};
  }

  void dropJournalPointer() override {
    // This reports nothing back, and with the power off the pointer stays. Until the next flush
    // the durable pointer is still the old one, so a power cut can bring it back.
    if (begin("unpoint", "")) {
      node_->pointer.clear();
    }
  }

  HandleState state() override {
    if (!begin("query", "")) {
      return {.error = poweredOff("query", path_)};
    }
    if (fileSystem_.failureFor("query", path_)) {
      return {.error = injected("query", path_)};
    }
    // Both answers are about the node, not the path, so they stay true of this file even when its
    // name has since been given to another.
    return {.identity = fileSystem_.identityOf(*node_), .names = fileSystem_.namesOf(*node_)};
  }

 private:
  // Checking `open_` makes a second call harmless: the destructor runs after close() and must not
  // give back a hold twice.
  void release() {
    if (open_ && keepsWritersOut_) {
      fileSystem_.heldForRewrite(*node_, false);
    }
    if (open_ && holdsDeletion_) {
      fileSystem_.deletionHeld(*node_, false);
    }
    open_ = false;
  }

  bool begin(const std::string& operation, const std::string& details) {
    return fileSystem_.begin(operation + " " + toUtf8(path_) + details);
  }

  void record(FakeFileSystem::Change change) {
    // The change is applied before it is moved into the list, as it is empty afterwards.
    change.applyTo(node_->data);
    node_->unflushed.push_back(std::move(change));
    fileSystem_.stamp(*node_, true);
  }

  FakeFileSystem& fileSystem_;
  NativeString path_;
  std::shared_ptr<FakeFileSystem::Node> node_;
  bool keepsWritersOut_;
  bool holdsDeletion_;
  bool open_ = true;
};

// Nodes a lock is held on; a lock keeps its node alive, so that no other
// node takes its address while it is held.
std::set<const FakeFileSystem::Node*>& lockedNodes() {
  // One set serves the whole process and belongs to no FakeFileSystem, so a lock needs nothing but
  // its own node when it is destroyed.
  static std::set<const FakeFileSystem::Node*> locked;
  return locked;
}

class FakeLock final : public FileLock {
 public:
  explicit FakeLock(std::shared_ptr<FakeFileSystem::Node> node) : node_(std::move(node)) {
    // Whether the node was already in the set is not checked: lockFile() makes a lock only on a
    // node that is not there. With two locks on one node, the first to go would free it for both.
    lockedNodes().insert(node_.get());
  }
  ~FakeLock() override { lockedNodes().erase(node_.get()); }

 private:
  std::shared_ptr<FakeFileSystem::Node> node_;
};

class FakeInterruptHold final : public InterruptHold {
 public:
  explicit FakeInterruptHold(FakeFileSystem& fileSystem) : fileSystem_(fileSystem) {}
  // The release is a recorded call like others, so a test can find its place in the order. The
  // hold keeps a reference, so the file system must outlive it.
  ~FakeInterruptHold() override { fileSystem_.begin("release interrupts"); }

 private:
  FakeFileSystem& fileSystem_;
};

}  // namespace

ReadResult FakeFileSystem::readFile(const NativeString& filePath) {
  if (!begin("read " + toUtf8(filePath))) {
    return {.error = poweredOff("open", filePath)};
  }
  const auto name = names_.find(resolve(filePath));
  if (failureFor("read", filePath)) {
    return {.error = injected("read", filePath)};
  }
  if (name == names_.end()) {
    // Only this result is marked missing, so an injected failure or a lost machine is not taken
    // for an absent file.
    return {.error = Error("open " + toUtf8(filePath) + ": no such file"), .missing = true};
  }
  const Node& node = *name->second;
  if (node.standing.kind == NameStanding::Kind::other) {
    return {.error = Error("read " + toUtf8(filePath) + ": not a regular file")};
  }
  return {.content = FileText(node.data),
          .identity = identityOf(node),
          .racy = coarseClock || windowsModel};
}

GuardedRead FakeFileSystem::readUnfollowed(const NativeString& filePath) {
  GuardedRead result;
  if (!begin("read " + toUtf8(filePath))) {
    result.error = poweredOff("open", filePath);
    // The name was not looked up, yet the standing says regular. A path with nothing there returns
    // the standing untouched instead, which keeps a failed read apart from an absent file.
    result.standing.kind = NameStanding::Kind::regular;
    return result;
  }
  if (failureFor("read", filePath)) {
    result.error = injected("read", filePath);
    result.standing.kind = NameStanding::Kind::regular;
    return result;
  }
  // The path is taken as spelled, without resolve(), and a link is described by a standing of its
  // own. Nothing of its target is read or counted.
  if (aliases_.contains(filePath)) {
    result.standing = {.kind = NameStanding::Kind::link, .links = 1, .owner = user, .mode = 0777};
    return result;
  }
  const auto name = names_.find(filePath);
  if (name == names_.end()) {
    return result;
  }
  result.standing = name->second->standing;
  // Other kinds of name return their standing alone, with no content or identity.
  if (result.standing.kind == NameStanding::Kind::regular) {
    result.content = FileText(name->second->data);
    result.identity = identityOf(*name->second);
    bytesReadUnfollowed += name->second->data.size();
    // Its folders are its owner's alone, unless the case says.
    if (result.standing.folders.empty()) {
      std::filesystem::path prefix;
      // The folders are listed from the outermost in: for "/state/hostsclean/x" they are "/",
      // "/state" and "/state/hostsclean". They go into the result's copy of the standing, and the
      // node keeps its empty list.
      for (const std::filesystem::path& part : std::filesystem::path(filePath).parent_path()) {
        prefix /= part;
        result.standing.folders.push_back({.path = prefix.native(),
                                           .isFolder = true,
                                           .owner = result.standing.owner,
                                           .mode = 0700});
      }
    }
  }
  return result;
}

GuardedRead FakeFileSystem::readHeadUnfollowed(const NativeString& filePath) {
  GuardedRead result = readUnfollowed(filePath);
  constexpr std::size_t head = 4096;
  if (result.content.view().size() > head) {
    // readUnfollowed() counted the whole file, so the part cut off is taken back: 10000 bytes were
    // added, 5904 are subtracted, and 4096 remain. This must come before the content is replaced,
    // since it needs the full size.
    bytesReadUnfollowed -= result.content.view().size() - head;
    result.content = FileText(std::string(result.content.view().substr(0, head)));
  }
  return result;
}

OpenResult FakeFileSystem::openForRewrite(const NativeString& filePath) {
  if (!begin("open " + toUtf8(filePath))) {
    return {.error = poweredOff("open", filePath)};
  }
  if (failureFor("open", filePath)) {
    return {.error = injected("open", filePath)};
  }
  const auto name = names_.find(resolve(filePath));
  if (name == names_.end()) {
    return {.error = Error("open " + toUtf8(filePath) + ": no such file"), .missing = true};
  }
  if (holds(filePath, true)) {
    return {.error = heldByAnother("open", filePath)};
  }
  // The handle keeps the path as the caller spelled it, while its node is the one the resolved
  // name reached. In the Windows model it keeps other writers out but does not hold the file's
  // deletion.
  return {.file = std::make_unique<FakeRewriteFile>(*this, filePath, name->second, windowsModel),
          .identity = identityOf(*name->second)};
}

OpenResult FakeFileSystem::openUnfollowed(const NativeString& filePath) {
  if (!begin("open " + toUtf8(filePath) + " unfollowed")) {
    return {.error = poweredOff("open", filePath)};
  }
  if (failureFor("open", filePath)) {
    return {.error = injected("open", filePath)};
  }
  const auto name = names_.find(filePath);
  // An alias, an absent name and anything but a regular file give the same error, and `missing` is
  // not set for any of them.
  if (aliases_.contains(filePath) || name == names_.end() ||
      name->second->standing.kind != NameStanding::Kind::regular) {
    return {.error = Error("open " + toUtf8(filePath) + ": not a regular file")};
  }
  if (holds(filePath, true)) {
    return {.error = heldByAnother("open", filePath)};
  }
  return {.file = std::make_unique<FakeRewriteFile>(*this, filePath, name->second, windowsModel),
          .identity = identityOf(*name->second)};
}

OpenResult FakeFileSystem::createNew(const NativeString& filePath) {
  if (!begin("create " + toUtf8(filePath))) {
    return {.error = poweredOff("create", filePath)};
  }
  if (failureFor("create", filePath)) {
    return {.error = injected("create", filePath)};
  }
  if (readOnlyFolders.contains(folderOf(filePath))) {
    return {.error = Error("create " + toUtf8(filePath) + ": permission denied")};
  }
  // An alias takes up its name too, even where its target does not exist.
  if (names_.contains(filePath) || aliases_.contains(filePath)) {
    return {.error = Error("create " + toUtf8(filePath) + ": file exists"), .exists = true};
  }
  auto node = newNode({});
  node->durable.clear();
  node->standing.mode = 0600;
  // The name enters only the visible map, so until it is made durable a power cut may leave no
  // trace of the file.
  names_[filePath] = node;
  // The flags are the reverse of those for a rewrite: other writers are let in, and in the Windows
  // model the file's deletion is held, which makes holdOpen() fail on it.
  return {.file = std::make_unique<FakeRewriteFile>(*this, filePath, node, false, windowsModel)};
}

Error FakeFileSystem::renameNew(const NativeString& fromPath, const NativeString& toPath) {
  if (!begin("rename " + toUtf8(fromPath) + " " + toUtf8(toPath))) {
    return poweredOff("rename", fromPath);
  }
  if (failureFor("rename", fromPath)) {
    return injected("rename", fromPath);
  }
  // Any holder stops a rename, whether or not it shares writing.
  if (holds(fromPath, false)) {
    return heldByAnother("rename", fromPath);
  }
  const auto from = names_.find(fromPath);
  // A rename never replaces: a file or an alias at the target makes it fail with both names
  // unchanged.
  if (from == names_.end() || names_.contains(toPath) || aliases_.contains(toPath)) {
    return Error("rename " + toUtf8(fromPath) + ": " +
                 (from == names_.end() ? "no such file" : "file exists"));
  }
  // The durable names are not touched here, so a power cut can still bring back the old name.
  names_[toPath] = from->second;
  names_.erase(fromPath);
  return {};
}

Error FakeFileSystem::removeFile(const NativeString& filePath) {
  return removeName(filePath, false);
}

Error FakeFileSystem::removeThroughHandle(const NativeString& filePath) {
  return removeName(filePath, true);
}

Error FakeFileSystem::removeName(const NativeString& filePath, bool throughHandle) {
  if (!begin("remove " + toUtf8(filePath))) {
    return poweredOff("remove", filePath);
  }
  if (failureFor("remove", filePath)) {
    return injected("remove", filePath);
  }
  // The run's own handle may remove the file despite a holder. A mapped view, tested next, stops
  // both ways.
  if (!throughHandle && holds(filePath, false)) {
    return heldByAnother("remove", filePath);
  }
  if (const auto name = names_.find(filePath); name != names_.end() && isViewed(*name->second)) {
    return viewedByAnother("remove", filePath);
  }
  // Removing a name that is not there succeeds. Only the name goes: open handles, other names and
  // the durable map may still share the node.
  names_.erase(filePath);
  return {};
}

bool FakeFileSystem::holdOpen(const NativeString& path, bool sharesWriting) {
  const auto name = names_.find(resolve(path));
  if (!windowsModel || name == names_.end() || deletionHeld_.contains(name->second.get()) ||
      (!sharesWriting && heldForRewrite_.contains(name->second.get()))) {
    return false;
  }
  // There is one holder at a time, and a new one takes the place of the last. It holds the node,
  // so it stands in the way of every name of the file.
  holder_ = Holder{.node = name->second, .sharesWriting = sharesWriting};
  return true;
}

bool FakeFileSystem::mapView(const NativeString& path) {
  const auto name = names_.find(resolve(path));
  if (!windowsModel || name == names_.end()) {
    return false;
  }
  viewed_ = name->second;
  return true;
}

// With `writing` a holder counts only if it keeps writers out; without it any holder does. One
// that shares writing thus lets openForRewrite() through but still stops renameNew() and
// removeName() by name.
bool FakeFileSystem::holds(const NativeString& path, bool writing) const {
  const auto name = names_.find(resolve(path));
  return holder_ && name != names_.end() && name->second == holder_->node &&
         (!writing || !holder_->sharesWriting);
}

void FakeFileSystem::deletionHeld(const Node& node, bool held) {
  countHandle(deletionHeld_, node, held);
}

Error FakeFileSystem::flushFolder(const NativeString& folderPath) {
  if (!begin("flush folder " + toUtf8(folderPath))) {
    return poweredOff("flush", folderPath);
  }
  if (failureFor("flush folder", folderPath)) {
    return injected("flush", folderPath);
  }
  // In the Windows model the call is still recorded and can still be made to fail, but it changes
  // nothing.
  if (windowsModel) {
    return {};
  }
  for (auto folder = newFolders_.begin(); folder != newFolders_.end();) {
    // Only folders directly inside this one become durable; those deeper down wait for a flush of
    // their own parent.
    if (folderOf(*folder) == folderPath) {
      folders.insert(*folder);
      folder = newFolders_.erase(folder);
    } else {
      ++folder;
    }
  }
  // The folder's durable names are dropped and filled again from the visible ones, so removals
  // become durable as well as new names. After a rename from /a/x to /b/x, flushing /b alone
  // leaves both names durable until /a is flushed. File contents are not flushed by this.
  std::erase_if(durableNames_,
                [&](const auto& name) { return folderOf(name.first) == folderPath; });
  for (const auto& [path, node] : names_) {
    if (folderOf(path) == folderPath) {
      durableNames_[path] = node;
    }
  }
  return {};
}

FoldersMade FakeFileSystem::createFolders(const NativeString& folderPath) {
  FoldersMade result;
  if (!begin("create folders " + toUtf8(folderPath))) {
    result.error = poweredOff("create", folderPath);
    return result;
  }
  if (failureFor("create folders", folderPath)) {
    result.error = injected("create", folderPath);
    return result;
  }
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : std::filesystem::path(folderPath)) {
    prefix /= part;
    // Only folders new to both sets are reported, outermost first. With "/" and "/state" on disk,
    // asking for "/state/hostsclean" reports that one folder, and asking again reports none, even
    // before it is durable.
    if (!folders.contains(prefix.native()) && newFolders_.insert(prefix.native()).second) {
      result.made.push_back(prefix.native());
    }
  }
  return result;
}

// The patience is not used: a lock held elsewhere is answered as busy at once, and the clock is
// not moved for the wait.
LockResult FakeFileSystem::lockFile(const NativeString& filePath, std::chrono::milliseconds) {
  using Outcome = LockResult::Outcome;
  if (!begin("lock " + toUtf8(filePath))) {
    return {.outcome = Outcome::unopened};
  }
  const NativeString resolved = resolve(filePath);
  const auto name = names_.find(resolved);
  if (name == names_.end()) {
    return {.outcome = Outcome::missing, .resolvedPath = resolved};
  }
  // What is known of the file is filled in before the lock is tried, so a busy, unlocked or failed
  // result carries it too.
  LockResult result{
      .outcome = Outcome::locked,
      .resolvedPath = resolved,
      .identity = identityOf(*name->second),
      .owner = name->second->standing.owner,
      .access = windowsModel ? std::nullopt
                             : std::optional<PosixAccess>({.mode = name->second->standing.mode}),
      .volume = windowsModel ? device : 0,
      .journalPointer = name->second->pointer};
  // A failure named for this call comes first: a file system may refuse one
  // process its lock while another holds one.
  if (!failureFor("lock", filePath)) {
    if (lockedNodes().contains(name->second.get())) {
      result.outcome = Outcome::busy;
    } else {
      result.lock = std::make_unique<FakeLock>(name->second);
    }
  } else if (lockFailure == LockFailure::busy) {
    result.outcome = Outcome::busy;
  } else if (lockFailure == LockFailure::unsupported) {
    result.outcome = Outcome::unlocked;
  } else {
    // Among the ways an armed failure can end, only this one carries an error; busy and unlocked
    // are told by the outcome alone.
    result.outcome = Outcome::failed;
    result.error = injected("lock", filePath);
  }
  return result;
}

RunFacts FakeFileSystem::factsOf(const RunIdentity& other) {
  // What begin() says is not looked at, so the facts are given even when the machine is off.
  begin("facts of pid " + std::to_string(other.pid));
  // A run is matched by pid alone, and the start reported is that of the live process. If the
  // other run has pid 200 and start 1 while `liveRuns` has pid 200 with start 7, the answer is
  // start 7, which shows that the pid was reused.
  const auto live = std::ranges::find(liveRuns, other.pid, &RunIdentity::pid);
  PosixProcessFacts process{.killError = live == liveRuns.end() ? ESRCH : liveKillError,
                            .start = std::nullopt};
  if (live != liveRuns.end() && startsReadable) {
    process.start = live->start;
  }
  return {.host = run.host,
          .boot = run.boot,
          .pidNamespace = run.pidNamespace,
          .ownPid = run.pid,
          .maxPid = 4'194'303,
          .bootStart = 0,
          .process = process};
}

void FakeFileSystem::pause(std::chrono::milliseconds time) {
  // The call is recorded before the clock moves, so beforeCall still sees the time before the
  // pause. The time passes even when the machine is off.
  begin("pause");
  clock_ += time;
}

std::unique_ptr<InterruptHold> FakeFileSystem::holdInterrupts() {
  begin("hold interrupts");
  return std::make_unique<FakeInterruptHold>(*this);
}

}  // namespace hostsclean::testing
