#include "retry_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "clean_hosts.h"
#include "file_facts_win32.h"
#include "journal.h"
#include "platform.h"
#include "text_win32.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using std::chrono::milliseconds;

using win32::Holds;

// Whether a step tries again, by what its call failed with, what the step
// waits out, and whether the name is a deletion still pending.
TEST(RetryPassingHolds, WaitsOutOnlyAnotherProgramsHold) {
  struct Case {
    DWORD code;
    Holds holds;
    bool deletePending;
    bool retried;
  };
  for (const Case& c : std::vector<Case>{
           {ERROR_SHARING_VIOLATION, Holds::sharing, false, true},
           {ERROR_SHARING_VIOLATION, Holds::sharingAndPendingDelete, false, true},
           {ERROR_LOCK_VIOLATION, Holds::sharing, false, true},
           {ERROR_LOCK_VIOLATION, Holds::sharingAndPendingDelete, false, true},
           // No rights to the hosts file are final, whatever the name.
           {ERROR_ACCESS_DENIED, Holds::sharing, true, false},
           {ERROR_ACCESS_DENIED, Holds::sharing, false, false},
           // A journal's name: only while its deletion is pending.
           {ERROR_ACCESS_DENIED, Holds::sharingAndPendingDelete, true, true},
           {ERROR_ACCESS_DENIED, Holds::sharingAndPendingDelete, false, false},
           {ERROR_DELETE_PENDING, Holds::sharingAndPendingDelete, false, true},
           {ERROR_DELETE_PENDING, Holds::sharing, false, false},
           {ERROR_FILE_NOT_FOUND, Holds::sharingAndPendingDelete, true, false},
           {ERROR_PATH_NOT_FOUND, Holds::sharingAndPendingDelete, true, false},
           // A name taken: only by a file whose deletion is pending (Wine's
           // answer to a create or rename onto one).
           {ERROR_FILE_EXISTS, Holds::sharingAndPendingDelete, true, true},
           {ERROR_ALREADY_EXISTS, Holds::sharingAndPendingDelete, true, true},
           {ERROR_FILE_EXISTS, Holds::sharingAndPendingDelete, false, false},
           {ERROR_ALREADY_EXISTS, Holds::sharingAndPendingDelete, false, false},
           {ERROR_ALREADY_EXISTS, Holds::sharing, true, false},
           // A removal through the run's own DELETE handle: access denied is
           // a mapped view, whatever the name.
           {ERROR_ACCESS_DENIED, Holds::sharingAndMappedView, false, true},
           {ERROR_SHARING_VIOLATION, Holds::sharingAndMappedView, false, true},
           {ERROR_FILE_NOT_FOUND, Holds::sharingAndMappedView, false, false},
           {ERROR_DISK_FULL, Holds::sharingAndPendingDelete, true, false},
           {ERROR_INVALID_NAME, Holds::sharingAndPendingDelete, true, false},
       }) {
    int asked = 0;
    EXPECT_EQ(win32::isPassingHold(c.code, c.holds,
                                   [&] {
                                     ++asked;
                                     return c.deletePending;
                                   }),
              c.retried)
        << c.code << " " << static_cast<int>(c.holds) << " " << c.deletePending;
    // The name is looked at only where the code may mean a pending deletion.
    EXPECT_LE(asked, win32::mayBeDeletePending(c.code) ? 1 : 0) << c.code;
  }
}

// A removal refused through a handle that holds DELETE: a read-only file,
// which the run clears and asks again, or, where the handle tells no such
// attribute, a view another program mapped, which is waited out.
TEST(RetryPassingHolds, TellsAReadOnlyFileFromAView) {
  struct Case {
    DWORD code;
    DWORD attributes;
    bool readOnly;
  };
  for (const Case& c : std::vector<Case>{
           {ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, true},
           {ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true},
           {ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_ARCHIVE, false},
           {ERROR_ACCESS_DENIED, 0, false},
           {ERROR_SHARING_VIOLATION, FILE_ATTRIBUTE_READONLY, false},
       }) {
    EXPECT_EQ(win32::isReadOnlyRefusal(c.code, c.attributes), c.readOnly)
        << c.code << " " << c.attributes;
  }
}

// What a journal's name is when its open failed past the retries: a name
// whose deletion is still pending is gone, never a journal that could not
// be read; a name the system cannot hold is no journal; anything else is
// a file the run could not read, named as such.
TEST(RetryPassingHolds, AFailedOpenTellsWhatTheNameIs) {
  using Kind = NameStanding::Kind;
  struct Case {
    DWORD code;
    bool deletePending;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {ERROR_FILE_NOT_FOUND, false, Kind::missing},
           {ERROR_PATH_NOT_FOUND, false, Kind::missing},
           {ERROR_ACCESS_DENIED, true, Kind::missing},
           {ERROR_DELETE_PENDING, false, Kind::missing},
           {ERROR_ACCESS_DENIED, false, Kind::regular},
           {ERROR_SHARING_VIOLATION, false, Kind::regular},
           {ERROR_LOCK_VIOLATION, true, Kind::regular},
           {ERROR_INVALID_NAME, false, Kind::other},
           {ERROR_FILENAME_EXCED_RANGE, false, Kind::other},
       }) {
    EXPECT_EQ(win32::kindAfterFailedOpen(c.code, [&] { return c.deletePending; }), c.kind)
        << c.code << " " << c.deletePending;
  }
}

// What one ReadFile tells a read back to the end: a failure is never taken
// for the end of the file, or the checksum would cover only the bytes
// before it.
TEST(RetryPassingHolds, AFailedReadIsNoEndOfFile) {
  using win32::ReadAnswer;
  struct Case {
    BOOL succeeded;
    DWORD got;
    DWORD code;
    ReadAnswer answer;
  };
  for (const Case& c : std::vector<Case>{
           {TRUE, 512, ERROR_SUCCESS, ReadAnswer::bytes},
           {TRUE, 0, ERROR_SUCCESS, ReadAnswer::end},
           {FALSE, 0, ERROR_HANDLE_EOF, ReadAnswer::end},
           {FALSE, 0, ERROR_LOCK_VIOLATION, ReadAnswer::failed},
           {FALSE, 0, ERROR_IO_DEVICE, ReadAnswer::failed},
           {FALSE, 0, ERROR_NOT_ENOUGH_MEMORY, ReadAnswer::failed},
       }) {
    EXPECT_EQ(win32::readAnswerOf(c.succeeded, c.got, c.code), c.answer) << c.code;
  }
}

// The retries over a given run of outcomes (the last one repeats), with the
// pauses recorded instead of slept.
struct Replay {
  explicit Replay(std::vector<DWORD> given, bool pending = true)
      : outcomes(std::move(given)), deletePending(pending) {}

  std::vector<DWORD> outcomes;
  bool deletePending;
  std::size_t tries = 0;
  std::vector<DWORD> pauses;

  DWORD run() {
    return win32::retryPassingHolds(
        Holds::sharingAndPendingDelete, [&] { return deletePending; },
        [&] { return outcomes[std::min(tries++, outcomes.size() - 1)]; },
        [&](DWORD pause) { pauses.push_back(pause); });
  }
};

TEST(RetryPassingHolds, WaitsOutAHoldThatEndsAndNothingElse) {
  struct Case {
    std::vector<DWORD> outcomes;
    DWORD result;
    std::size_t tries;
  };
  for (const Case& c : std::vector<Case>{
           {{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SUCCESS}, ERROR_SUCCESS, 3},
           {{ERROR_ACCESS_DENIED, ERROR_SUCCESS}, ERROR_SUCCESS, 2},
           {{ERROR_LOCK_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_SUCCESS}, ERROR_SUCCESS, 3},
           // A hold that ends in another failure gives that one.
           {{ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND}, ERROR_FILE_NOT_FOUND, 2},
           {{ERROR_SUCCESS}, ERROR_SUCCESS, 1},
           {{ERROR_FILE_NOT_FOUND, ERROR_SUCCESS}, ERROR_FILE_NOT_FOUND, 1},
           {{ERROR_FILE_EXISTS, ERROR_SUCCESS}, ERROR_SUCCESS, 2},
       }) {
    Replay replay(c.outcomes);
    EXPECT_EQ(replay.run(), c.result) << c.outcomes.front();
    EXPECT_EQ(replay.tries, c.tries) << c.outcomes.front();
    EXPECT_EQ(replay.pauses.size(), c.tries - 1) << c.outcomes.front();
  }
  // A folder that refuses the name, a name taken for good: at once.
  for (const DWORD code : std::vector<DWORD>{ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS}) {
    Replay refused({code, ERROR_SUCCESS}, false);
    EXPECT_EQ(refused.run(), code);
    EXPECT_EQ(refused.tries, 1u);
  }
}

// A hold that does not end: short pauses at first, growing, about two
// seconds in all, then the error as it came.
TEST(RetryPassingHolds, GivesUpAfterAboutTwoSecondsOfGrowingPauses) {
  for (const DWORD code :
       std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION}) {
    Replay replay({code});
    EXPECT_EQ(replay.run(), code);
    ASSERT_GE(replay.pauses.size(), 5u);
    EXPECT_EQ(replay.tries, replay.pauses.size() + 1);
    EXPECT_LE(replay.pauses.front(), 10u);
    // The last pause may be cut short to keep the bound.
    EXPECT_TRUE(std::is_sorted(replay.pauses.begin(), replay.pauses.end() - 1));
    EXPECT_LE(*std::max_element(replay.pauses.begin(), replay.pauses.end()), 500u);
    const DWORD total = std::accumulate(replay.pauses.begin(), replay.pauses.end(), DWORD{0});
    EXPECT_GE(total, 1800u);
    EXPECT_LE(total, 2200u);
  }
}

// Another program's handle on a file, let go after a while from a thread of
// its own, as a scanner lets go of a file it has looked at.
class PassingHold {
 public:
  PassingHold(const NativeString& path, DWORD share, milliseconds length)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)),
        release_([this, length] {
          std::this_thread::sleep_for(length);
          CloseHandle(handle_);
        }) {}
  PassingHold(const PassingHold&) = delete;
  PassingHold& operator=(const PassingHold&) = delete;
  ~PassingHold() { release_.join(); }

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
  std::thread release_;
};

// A view another program mapped of a file, through a handle it closed at
// once (the view keeps the file open, and no share mode covers it), unmapped
// after a while from a thread of its own.
class PassingView {
 public:
  PassingView(const NativeString& path, milliseconds length) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return;
    }
    mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    view_ = mapping_ ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
    release_ = std::thread([this, length] {
      std::this_thread::sleep_for(length);
      UnmapViewOfFile(view_);
      CloseHandle(mapping_);
    });
  }
  PassingView(const PassingView&) = delete;
  PassingView& operator=(const PassingView&) = delete;
  ~PassingView() {
    if (release_.joinable()) {
      release_.join();
    }
  }

  bool mapped() const { return view_ != nullptr; }

 private:
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  std::thread release_;
};

constexpr DWORD allButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD allShared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr milliseconds aMoment{300};

class RetryWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path().native() + L"\\hostsclean-retry-" +
             std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  void put(const NativeString& path, std::string_view bytes) {
    OpenResult created = fileSystem.createNew(path);
    ASSERT_FALSE(created.error) << created.error.message();
    ASSERT_FALSE(created.file->writeAt(0, bytes));
    ASSERT_FALSE(created.file->close());
  }

  std::string read(const NativeString& path) {
    ReadResult result = fileSystem.readFile(path);
    EXPECT_FALSE(result.error) << result.error.message();
    return std::string(result.content.view());
  }

  // A whole journal of `former` beside the file `hosts`, as a run stopped
  // after its first write leaves it; its path, or nothing where it could
  // not be made.
  NativeString journalBeside(const NativeString& hosts, const std::string& former) {
    const LockResult locked = fileSystem.lockFile(hosts, milliseconds(0));
    EXPECT_TRUE(locked.lock);
    if (!locked.lock) {
      return {};
    }
    const NativeString journal = journalTargetFor(fileSystem, locked).places.front().path;
    put(journal, testing::wholeJournalOf(locked, former));
    return journal;
  }

  bool exists(const NativeString& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // How long `step` took, in milliseconds.
  template <typename Step>
  static long long timed(Step step) {
    const auto started = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
  }

  NativeString folder;
  FileSystem& fileSystem = systemFileSystem();
};

// A new journal's handle holds its deletion from the creation on, so that a
// program that opens it later without sharing that is kept out, and one
// that shares it stands in the way of neither the rename nor the removal,
// which go through the handle; a write into a range another program has
// locked is waited out. (A new file at a name whose deletion waits for
// another program's handle, the create's passing hold on Windows, is no
// such thing under Wine: the name is taken until the handle goes.)
TEST_F(RetryWin32Test, AJournalsHandleKeepsItsStepsItsOwn) {
  const NativeString partial = folder + L"\\hosts.hostsclean-partial";
  const NativeString journal = folder + L"\\hosts.hostsclean-journal";
  OpenResult created = fileSystem.createNew(partial);
  ASSERT_FALSE(created.error) << created.error.message();
  {
    PassingHold keptOut(partial, allButDelete, milliseconds(0));
    EXPECT_FALSE(keptOut.held());
  }
  PassingHold hold(partial, allShared, aMoment);
  ASSERT_TRUE(hold.held());
  OVERLAPPED start{};
  ASSERT_TRUE(LockFileEx(hold.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100,
                         0, &start));
  const Error written = created.file->writeAt(0, "journal");
  ASSERT_FALSE(written) << written.message();
  Error renamed;
  EXPECT_LT(timed([&] { renamed = created.file->renameTo(journal); }), 100);
  ASSERT_FALSE(renamed) << renamed.message();
  EXPECT_FALSE(exists(partial));
  Error removed;
  EXPECT_LT(timed([&] { removed = created.file->remove(); }), 100);
  ASSERT_FALSE(removed) << removed.message();
  ASSERT_FALSE(created.file->close());
}

// A view another program mapped refuses every cut and removal while it
// lasts, whatever the handle's share mode: the hosts file's cut, the cut of
// a journal found, this run's own journal's cut and removal, a removal by
// name. Each waits out a view that goes within the retries.
TEST_F(RetryWin32Test, AViewIsWaitedOutAtEveryCutAndRemoval) {
  const NativeString hosts = folder + L"\\hosts";
  const NativeString journal = folder + L"\\hosts.hostsclean-journal";
  const std::string text = "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n";
  enum class Open { forRewrite, unfollowed, created, none };
  struct Step {
    const char* name;
    Open open;
    bool remove;  // else the cut
  };
  for (const Step& step : {Step{"the hosts file's cut", Open::forRewrite, false},
                           Step{"a found journal's cut", Open::unfollowed, false},
                           Step{"the run's own journal's cut", Open::created, false},
                           Step{"the run's own journal's removal", Open::created, true},
                           Step{"a removal by name", Open::none, true}}) {
    const NativeString& path = step.open == Open::forRewrite ? hosts : journal;
    OpenResult opened;
    if (step.open == Open::created) {
      opened = fileSystem.createNew(path);
      ASSERT_FALSE(opened.error) << step.name << ": " << opened.error.message();
      ASSERT_FALSE(opened.file->writeAt(0, text)) << step.name;
    } else {
      put(path, text);
      if (step.open != Open::none) {
        opened = step.open == Open::forRewrite ? fileSystem.openForRewrite(path)
                                               : fileSystem.openUnfollowed(path);
        ASSERT_FALSE(opened.error) << step.name << ": " << opened.error.message();
      }
    }
    Error err;
    long long took = 0;
    {
      PassingView view(path, aMoment);
      ASSERT_TRUE(view.mapped()) << step.name;
      took = timed([&] {
        err = !opened.file ? fileSystem.removeFile(path)
                           : (step.remove ? opened.file->remove() : opened.file->truncate(4));
      });
    }
    EXPECT_FALSE(err) << step.name << ": " << err.message();
    EXPECT_GE(took, 200) << step.name;
    if (opened.file) {
      EXPECT_FALSE(opened.file->close()) << step.name;
    }
    EXPECT_EQ(exists(path), !step.remove) << step.name;
    std::filesystem::remove(path);
  }
}

// A view past the retries: the removal fails after about two seconds,
// saying that another program holds the file, not that access is denied.
TEST_F(RetryWin32Test, AViewPastTheRetriesIsNamedAsAHold) {
  const NativeString journal = folder + L"\\hosts.hostsclean-journal";
  OpenResult created = fileSystem.createNew(journal);
  ASSERT_FALSE(created.error) << created.error.message();
  ASSERT_FALSE(created.file->writeAt(0, "journal"));
  PassingView view(journal, milliseconds(3500));
  ASSERT_TRUE(view.mapped());
  Error removed;
  const long long took = timed([&] { removed = created.file->remove(); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.message(),
            win32::stepError("remove", journal, ERROR_ACCESS_DENIED, true).message());
  EXPECT_TRUE(removed.message().find("another program holds it") != std::string::npos);
  EXPECT_GE(took, 1900);
  EXPECT_FALSE(created.file->close());
}

// A read-only journal is no view: its attribute is cleared through the
// handle and the removal asked again at once, through the run's own handle
// as by name.
TEST_F(RetryWin32Test, AReadOnlyJournalIsRemovedAtOnce) {
  const NativeString journal = folder + L"\\hosts.hostsclean-journal";
  for (const bool throughHandle : {true, false}) {
    OpenResult created = fileSystem.createNew(journal);
    ASSERT_FALSE(created.error) << created.error.message();
    ASSERT_FALSE(created.file->writeAt(0, "journal"));
    ASSERT_TRUE(SetFileAttributesW(journal.c_str(), FILE_ATTRIBUTE_READONLY));
    if (!throughHandle) {
      ASSERT_FALSE(created.file->close());
    }
    Error removed;
    EXPECT_LT(timed([&] {
                removed = throughHandle ? created.file->remove() : fileSystem.removeFile(journal);
              }),
              150)
        << throughHandle;
    EXPECT_FALSE(removed) << removed.message();
    if (throughHandle) {
      ASSERT_FALSE(created.file->close());
    }
    EXPECT_FALSE(exists(journal)) << throughHandle;
  }
}

// Past the retries, the step fails with the system's error, after about two
// seconds.
TEST_F(RetryWin32Test, AHoldPastTheRetriesIsTheStepsError) {
  const NativeString journal = folder + L"\\hosts.hostsclean-journal";
  put(journal, "journal");
  PassingHold hold(journal, allButDelete, milliseconds(3500));
  ASSERT_TRUE(hold.held());
  Error removed;
  const long long took = timed([&] { removed = fileSystem.removeFile(journal); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.message(),
            win32::stepError("remove", journal, ERROR_SHARING_VIOLATION).message());
  EXPECT_TRUE(removed.message().find("another program holds it") != std::string::npos);
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3400);
}

// A program that holds the hosts file without sharing its writing is
// waited out by the rewrite's open as by a put-back's; past the retries the
// entry says that another program holds it. An access error is no rights,
// and fails at once.
TEST_F(RetryWin32Test, TheFilesOpensWaitOutAShareModeButNotARefusal) {
  const NativeString hosts = folder + L"\\hosts";
  put(hosts, "0.0.0.0 www.lumvara.com\r\n");
  for (const bool putBack : {false, true}) {
    PassingHold hold(hosts, FILE_SHARE_READ, aMoment);
    ASSERT_TRUE(hold.held());
    OpenResult opened;
    EXPECT_GE(timed([&] {
                opened =
                    putBack ? fileSystem.openForPutBack(hosts) : fileSystem.openForRewrite(hosts);
              }),
              200);
    ASSERT_FALSE(opened.error) << opened.error.message();
    ASSERT_FALSE(opened.file->close());
  }
  {
    // Windows refuses a folder's opening for writing as access denied.
    const NativeString refusing = folder + L"\\folder";
    ASSERT_TRUE(CreateDirectoryW(refusing.c_str(), nullptr));
    OpenResult refused;
    EXPECT_LT(timed([&] { refused = fileSystem.openForRewrite(refusing); }), 150);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error.message(),
              win32::systemError("open", refusing, ERROR_ACCESS_DENIED).message());
  }
  // Through a run, held past the retries: the rewrite's open is the one
  // that fails, and says why.
  PassingHold hold(hosts, FILE_SHARE_READ, milliseconds(3500));
  ASSERT_TRUE(hold.held());
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hosts, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_TRUE(outcome.rewriteError.message().starts_with("open " + toUtf8(hosts) +
                                                         ": another program holds it ("))
      << outcome.rewriteError.message();
  EXPECT_EQ(read(hosts), "0.0.0.0 www.lumvara.com\r\n");
}

// A journal held without sharing its reading when a run starts: waited
// out, then played back; held past the retries, the run stops naming the
// program's hold, never the trust of what it could not read.
TEST_F(RetryWin32Test, AHeldJournalIsWaitedOutThenReportedAsHeld) {
  const NativeString hosts = folder + L"\\hosts";
  const std::string former = "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n";
  put(hosts, former);
  NativeString journal;
  std::string whole;
  {
    const LockResult locked = fileSystem.lockFile(hosts, milliseconds(0));
    ASSERT_TRUE(locked.lock);
    journal = journalTargetFor(fileSystem, locked).places.front().path;
    whole = testing::wholeJournalOf(locked, former);
  }
  put(journal, whole);
  {
    PassingHold hold(journal, 0, aMoment);
    ASSERT_TRUE(hold.held());
    const GuardedRead found = fileSystem.readUnfollowed(journal);
    ASSERT_FALSE(found.error) << found.error.message();
    EXPECT_EQ(found.content.view(), whole);
  }
  PassingHold hold(journal, 0, milliseconds(3500));
  ASSERT_TRUE(hold.held());
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hosts, "com");
  ASSERT_TRUE(outcome.readError || outcome.rewriteError);
  const std::string message =
      (outcome.readError ? outcome.readError : outcome.rewriteError).message();
  EXPECT_TRUE(message.starts_with("open " + toUtf8(journal) + ": another program holds it ("))
      << message;
  EXPECT_EQ(read(hosts), former);
}

// A journal being settled, viewed by another program for a moment: its cut
// and its removal wait the view out, and the run goes on to clean the file,
// leaving nothing beside it.
TEST_F(RetryWin32Test, AViewOfAJournalBeingSettledIsWaitedOut) {
  const NativeString hosts = folder + L"\\hosts";
  const std::string former = "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n";
  put(hosts, former);
  const NativeString journal = journalBeside(hosts, former);
  ASSERT_FALSE(journal.empty());
  CleanOutcome outcome;
  {
    PassingView view(journal, aMoment);
    ASSERT_TRUE(view.mapped());
    outcome = cleanHostsFile(fileSystem, hosts, "com");
  }
  ASSERT_FALSE(outcome.readError) << outcome.readError.message();
  ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(read(hosts), "127.0.0.1 localhost\n");
  EXPECT_FALSE(exists(journal));
}

// Recovery's put-back of a torn file's former text waits out the hold, and
// the run goes on to clean the file.
TEST_F(RetryWin32Test, RecoveryPutsTheFormerTextBackPastAPassingHold) {
  const NativeString hosts = folder + L"\\hosts";
  const std::string former = "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n";
  const std::string newText = "127.0.0.1 localhost\n";
  put(hosts, former);
  const NativeString journal = journalBeside(hosts, former);
  ASSERT_FALSE(journal.empty());
  // Torn: the new text's bytes over the former one's, not yet cut.
  const std::string torn = newText + former.substr(newText.size());
  OpenResult opened = fileSystem.openForRewrite(hosts);
  ASSERT_FALSE(opened.error) << opened.error.message();
  ASSERT_FALSE(opened.file->writeAt(0, newText));
  ASSERT_FALSE(opened.file->close());
  ASSERT_EQ(read(hosts), torn);

  std::unique_ptr<PassingHold> hold;
  const CleanOutcome outcome = [&] {
    hold = std::make_unique<PassingHold>(hosts, FILE_SHARE_READ, aMoment);
    return cleanHostsFile(fileSystem, hosts, "com");
  }();
  ASSERT_TRUE(hold->held());
  ASSERT_FALSE(outcome.readError) << outcome.readError.message();
  ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(read(hosts), newText);
  EXPECT_FALSE(exists(journal));
}

}  // namespace
}  // namespace hostsclean
