/*
 * Binds the FileSystem interface to POSIX. Work on files and folders goes to the posix functions,
 * while accounts, run identity and interrupt holds come from functions shared with the rest of the
 * program. The object keeps no state of its own and is reached through systemFileSystem().
 */
#include "file_system_posix.h"

#include <thread>

#include "interrupt_hold.h"
#include "run_identity.h"
#include "trust.h"

namespace hostsclean {
namespace {

// Does not override openForPutBack(), so a put-back opens the way FileSystem itself defines.
class PosixFileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override { return posix::readFile(filePath); }

  OpenResult openForRewrite(const NativeString& filePath) override {
    return posix::openForRewrite(filePath);
  }

  OpenResult openUnfollowed(const NativeString& filePath) override {
    return posix::openUnfollowed(filePath);
  }

  GuardedRead readUnfollowed(const NativeString& filePath) override {
    return posix::readUnfollowed(filePath);
  }

  GuardedRead readHeadUnfollowed(const NativeString& filePath) override {
    return posix::readHeadUnfollowed(filePath);
  }

  OpenResult createNew(const NativeString& filePath) override { return posix::createNew(filePath); }

  Error removeFile(const NativeString& filePath) override { return posix::removeFile(filePath); }

  Error flushFolder(const NativeString& folderPath) override {
    return posix::flushFolder(folderPath);
  }

  FoldersMade createFolders(const NativeString& folderPath) override {
    return posix::createFolders(folderPath);
  }

  StateFolder userStateFolder() override { return trustedStateFolder(); }

  Accounts accounts() override { return runAccounts(); }

  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override {
    return posix::lockFile(filePath, patience);
  }

  std::unique_ptr<InterruptHold> holdInterrupts() override { return holdInterruptsFromOutside(); }

  RunIdentity thisRun() override { return currentRun(); }

  // The qualifier is needed: a plain factsOf(run) would find this member and call itself without
  // end.
  RunFacts factsOf(const RunIdentity& run) override { return hostsclean::factsOf(run); }

  void pause(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool removalIsFinal() const override { return true; }
};

}  // namespace

FileSystem& systemFileSystem() {
  // Built on the first call, even when threads race to it, and kept until the program exits, so
  // callers may hold on to the reference.
  static PosixFileSystem fileSystem;
  return fileSystem;
}

bool isSamePath(std::string_view utf8, const NativeString& path) {
  // Compares bytes only: "/etc/hosts" and "/etc//hosts" differ here, though both reach one file.
  return utf8 == path;
}

}  // namespace hostsclean
