#include "file_system_win32.h"

#include "interrupt_hold.h"
#include "paths_win32.h"
#include "run_identity.h"
#include "text_win32.h"
#include "trust.h"

namespace hostsclean {
namespace {

class Win32FileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override { return win32::readFile(filePath); }

  OpenResult openForRewrite(const NativeString& filePath) override {
    return win32::openForRewrite(filePath);
  }

  OpenResult openForPutBack(const NativeString& filePath) override {
    return win32::openForPutBack(filePath);
  }

  OpenResult openUnfollowed(const NativeString& filePath) override {
    return win32::openUnfollowed(filePath);
  }

  GuardedRead readUnfollowed(const NativeString& filePath) override {
    return win32::readUnfollowed(filePath);
  }

  GuardedRead readHeadUnfollowed(const NativeString& filePath) override {
    return win32::readHeadUnfollowed(filePath);
  }

  OpenResult createNew(const NativeString& filePath) override { return win32::createNew(filePath); }

  Error removeFile(const NativeString& filePath) override { return win32::removeFile(filePath); }

  // NTFS logs every change of a name in order, and FlushFileBuffers on a
  // file commits that log up to the flush: the file's name, and the names
  // of folders made before it, are on disk with it. A folder has nothing
  // more to flush.
  Error flushFolder(const NativeString&) override { return {}; }

  FoldersMade createFolders(const NativeString& folderPath) override {
    return win32::createFolders(folderPath);
  }

  StateFolder userStateFolder() override { return trustedStateFolder(); }

  Accounts accounts() override { return runAccounts(); }

  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override {
    return win32::lockFile(filePath, patience);
  }

  std::unique_ptr<InterruptHold> holdInterrupts() override { return holdInterruptsFromOutside(); }

  RunIdentity thisRun() override { return currentRun(); }

  RunFacts factsOf(const RunIdentity& run) override { return hostsclean::factsOf(run); }

  void pause(std::chrono::milliseconds time) override { Sleep(static_cast<DWORD>(time.count())); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool removalIsFinal() const override { return false; }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem fileSystem;
  return fileSystem;
}

bool isSamePath(std::string_view utf8, const NativeString& path) {
  return win32::isSamePath(win32::toUtf16(utf8), path);
}

}  // namespace hostsclean
