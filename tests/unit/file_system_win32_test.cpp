#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <array>
#include <filesystem>
#include <set>

#include "clean_hosts.h"
#include "journal.h"
#include "platform.h"
#include "text_win32.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;

const Owner administrators = "S-1-5-32-544";
const Owner localSystem = "S-1-5-18";

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  std::string result = toUtf8(NativeString(text));
  LocalFree(text);
  return result;
}

// The process token's user (TokenUser) or the owner it gives what it makes
// (TokenOwner).
Owner tokenSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) std::array<unsigned char, 256> buffer{};
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, which, buffer.data(), buffer.size(), &size));
  CloseHandle(token);
  return sidText(which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                    : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

// Wine keeps no security descriptor of its own for a file: it shows one made
// from the POSIX mode bits (this user, SYSTEM, and Everyone for the bits of
// others), and an access list set on a file changes those bits alone.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct AccessEntry {
  Owner sid;
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
};

struct AccessList {
  bool isProtected = false;
  std::vector<AccessEntry> entries;
};

AccessList accessListOf(const NativeString& path) {
  AccessList result;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    EXPECT_TRUE(GetAce(list, i, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    result.entries.push_back({sidText(&allowed->SidStart), allowed->Header.AceType,
                              allowed->Header.AceFlags, allowed->Mask});
  }
  LocalFree(descriptor);
  return result;
}

void setAccessList(const NativeString& path, const std::wstring& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  EXPECT_TRUE(SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor));
  LocalFree(descriptor);
}

class Win32FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path().native() + L"\\hostsclean-test-" +
             std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Writes `bytes` as the whole of `path` through the rewrite steps, making
  // the file first if it is missing.
  void rewrite(const NativeString& path, std::string_view bytes) {
    OpenResult opened = fileSystem.openForRewrite(path);
    if (opened.missing) {
      opened = fileSystem.createNew(path);
    }
    ASSERT_FALSE(opened.error) << opened.error.message();
    ASSERT_FALSE(opened.file->writeAt(0, bytes));
    ASSERT_FALSE(opened.file->truncate(bytes.size()));
    ASSERT_FALSE(opened.file->flush());
    ASSERT_FALSE(opened.file->close());
  }

  std::string read(const NativeString& path) {
    ReadResult result = fileSystem.readFile(path);
    EXPECT_FALSE(result.error) << result.error.message();
    return std::string(result.content.view());
  }

  NativeString folder;
  FileSystem& fileSystem = systemFileSystem();
};

TEST_F(Win32FileSystemTest, RewritesInPlaceAtANonAsciiPath) {
  const NativeString path = folder + L"\\hosts dosyas\u0131";
  rewrite(path, "0123456789");
  rewrite(path, "ab\r\n");
  EXPECT_EQ(read(path), "ab\r\n");
  EXPECT_EQ(toUtf8(path).substr(toUtf8(folder).size()), "\\hosts dosyas\xc4\xb1");
}

TEST_F(Win32FileSystemTest, HiddenSystemFileKeepsItsAttributes) {
  const NativeString path = folder + L"\\hosts";
  rewrite(path, "old text");
  constexpr DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), hiddenSystem));
  rewrite(path, "new");
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & hiddenSystem, hiddenSystem);
}

// The journal goes beside the file, which keeps its attributes, and is gone
// once the run is done.
TEST_F(Win32FileSystemTest, ARunOnAHiddenSystemFileLeavesItsAttributesAndNoJournal) {
  const NativeString path = folder + L"\\hosts dosyas\u0131";
  rewrite(path, "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n");
  constexpr DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), hiddenSystem));
  const CleanOutcome outcome = cleanHostsFile(fileSystem, path, "com");
  ASSERT_FALSE(outcome.readError) << outcome.readError.message();
  ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(read(path), "127.0.0.1 localhost\n");
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & hiddenSystem, hiddenSystem);
  EXPECT_EQ(GetFileAttributesW((path + L".hostsclean-journal").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Any program that may write a file's attributes sets each of its four
// times, so no read tells by times that the file is unchanged since: one of
// a file last changed an hour ago is racy all the same, and its bytes decide.
TEST_F(Win32FileSystemTest, EveryReadIsRacy) {
  const NativeString path = folder + L"\\hosts";
  rewrite(path, "127.0.0.1 localhost\r\n");
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILE_BASIC_INFO basic{};
  const LONGLONG anHourAgo =
      ((static_cast<LONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 36'000'000'000;
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
      basic.ChangeTime.QuadPart = anHourAgo;
  EXPECT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic));
  CloseHandle(file);
  const ReadResult read = fileSystem.readFile(path);
  ASSERT_FALSE(read.error) << read.error.message();
  EXPECT_TRUE(read.racy);
}

TEST_F(Win32FileSystemTest, NewFileIsNotReadOnly) {
  const NativeString path = folder + L"\\new";
  rewrite(path, "");
  const DWORD attributes = GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

// Shared for reading only, the rewrite handle keeps every other writer out
// from its open to its close, and a writer that already holds the file
// makes the open fail.
TEST_F(Win32FileSystemTest, TheRewriteHandleKeepsOtherWritersOut) {
  const NativeString path = folder + L"\\hosts";
  rewrite(path, "text");
  {
    OpenResult opened = fileSystem.openForRewrite(path);
    ASSERT_FALSE(opened.error) << opened.error.message();
    const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    rewrite(folder + L"\\theirs", "theirs");
    EXPECT_FALSE(
        MoveFileExW((folder + L"\\theirs").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    const HandleState state = opened.file->state();
    ASSERT_FALSE(state.error) << state.error.message();
    EXPECT_EQ(state.identity, opened.identity);
    EXPECT_EQ(state.names, 1u);
    ASSERT_FALSE(opened.file->close());
  }
  const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fileSystem.openForRewrite(path).error);
  CloseHandle(writer);
  EXPECT_EQ(read(path), "text");
}

// CON opens only for a process with a console, which a test under Wine has
// not.
TEST_F(Win32FileSystemTest, TheConsoleIsNotReadAsAFile) {
  const ReadResult console = fileSystem.readFile(L"CON");
  ASSERT_TRUE(console.error);
  if (GetConsoleWindow() != nullptr) {
    EXPECT_EQ(console.error.message(), "read CON: not a regular file");
  } else {
    EXPECT_TRUE(console.error.message().starts_with("open CON: ")) << console.error.message();
  }
}

TEST_F(Win32FileSystemTest, StateFolderIsUnderLocalAppDataAndIsMade) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", (folder + L"\\local").c_str()));
  const NativeString state = fileSystem.userStateFolder().path;
  EXPECT_EQ(state, folder + L"\\local\\hostsclean");
  const FoldersMade made = fileSystem.createFolders(state);
  ASSERT_FALSE(made.error);
  ASSERT_EQ(made.made.size(), 2u);
  EXPECT_EQ(std::filesystem::path(made.made[0]), std::filesystem::path(folder + L"\\local"));
  EXPECT_EQ(std::filesystem::path(made.made[1]), std::filesystem::path(state));
  const FoldersMade again = fileSystem.createFolders(state);
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(again.made.empty());
  EXPECT_NE(GetFileAttributesW(state.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// A state folder already there is taken only while no one else could change
// what it holds, for writing as for reading: a folder on the way that
// anyone may write in is no state folder at all.
TEST_F(Win32FileSystemTest, AStateFolderAnyoneMayWriteInIsRefused) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", (folder + L"\\local").c_str()));
  const NativeString state = folder + L"\\local\\hostsclean";
  ASSERT_FALSE(fileSystem.createFolders(state).error);
  for (const NativeString& foreign : {state, folder + L"\\local"}) {
    setAccessList(foreign, L"D:P(A;;FA;;;WD)(A;;FA;;;SY)");
    const std::string why =
        "is not this user's alone: its access list lets S-1-1-0 change what it holds";
    // Named as the path's parts spell it, each once.
    const std::string named = toUtf8(std::filesystem::path(foreign).lexically_normal().native());
    const FoldersMade refused = fileSystem.createFolders(state);
    EXPECT_TRUE(refused.error.message().starts_with("create " + toUtf8(state) + ": ") &&
                refused.error.message().ends_with(named + " " + why))
        << refused.error.message();
    const StateFolder looked = fileSystem.userStateFolder();
    EXPECT_TRUE(looked.path.empty()) << toUtf8(foreign);
    EXPECT_EQ(looked.unusable, toUtf8(state) + " is not this user's alone: " + named +
                                   ": its access list lets S-1-1-0 change what it holds");
    setAccessList(foreign,
                  L"D:P(A;;FA;;;SY)(A;;FA;;;" + win32::toUtf16(tokenSid(TokenUser)) + L")");
  }
  const FoldersMade taken = fileSystem.createFolders(state);
  EXPECT_FALSE(taken.error) << taken.error.message();
  EXPECT_EQ(fileSystem.userStateFolder().path, state);
}

// Under Wine, as on Windows for an administrator who confirmed UAC, a run
// is elevated: it neither writes nor plays back a journal where programs
// without elevation could have put one.
TEST_F(Win32FileSystemTest, AnElevatedRunRefusesLocalAppData) {
  const StateFolder state = fileSystem.userStateFolder();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  CloseHandle(token);
  EXPECT_EQ(state.refusal.empty(), elevation.TokenIsElevated == 0) << state.refusal;
}

// One spelling for the file whatever spelling reached it: the drive letter's
// case, "." and "..", a long path.
TEST_F(Win32FileSystemTest, LockGivesOneSpellingOfTheLockedFile) {
  const NativeString path = folder + L"\\hosts";
  rewrite(path, "text");
  const NativeString expected =
      fileSystem.lockFile(path, std::chrono::milliseconds(0)).resolvedPath;
  ASSERT_FALSE(expected.empty());
  NativeString otherCase = path;
  otherCase[0] = static_cast<wchar_t>(iswupper(otherCase[0]) ? towlower(otherCase[0])
                                                             : towupper(otherCase[0]));
  for (const NativeString& spelling :
       {otherCase,
        folder + L"\\.\\..\\" + std::filesystem::path(folder).filename().native() + L"\\hosts"}) {
    const LockResult locked = fileSystem.lockFile(spelling, std::chrono::milliseconds(0));
    ASSERT_TRUE(locked.lock) << toUtf8(spelling);
    EXPECT_EQ(locked.resolvedPath, expected) << toUtf8(spelling);
    EXPECT_EQ(locked.identity, fileSystem.readFile(path).identity);
  }
  const LockResult missing =
      fileSystem.lockFile(otherCase + L"-gone", std::chrono::milliseconds(0));
  EXPECT_EQ(missing.outcome, LockResult::Outcome::missing);
  EXPECT_EQ(missing.resolvedPath, expected + L"-gone");
}

TEST_F(Win32FileSystemTest, UnfollowedReadCountsTheHardLinks) {
  const NativeString file = folder + L"\\journal";
  rewrite(file, "bytes");
  ASSERT_TRUE(CreateHardLinkW((folder + L"\\second").c_str(), file.c_str(), nullptr));
  EXPECT_EQ(fileSystem.readUnfollowed(file).standing.links, 2u);
}

// The owner a journal and the file are judged by is the one the system
// gives the open handle; the run's user is the token's.
TEST_F(Win32FileSystemTest, TheHandleTellsTheOwner) {
  const NativeString file = folder + L"\\hosts";
  rewrite(file, "text");
  const Owner owner = fileSystem.readUnfollowed(file).standing.owner;
  EXPECT_THAT(owner, AnyOf(Eq(tokenSid(TokenUser)), Eq(tokenSid(TokenOwner))));
  EXPECT_EQ(fileSystem.lockFile(file, std::chrono::milliseconds(0)).owner, owner);
  const Accounts accounts = fileSystem.accounts();
  EXPECT_EQ(accounts.runUser, tokenSid(TokenUser));
  std::vector<std::string> names;
  for (const Account& account : accounts.system) {
    names.push_back(account.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Administrators", "SYSTEM", "TrustedInstaller"}));
  // The system's own names for the SIDs, where it knows them.
  for (const Account& account : accounts.system) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(win32::toUtf16(account.id).c_str(), &sid)) << account.id;
    std::array<wchar_t, 256> name{};
    std::array<wchar_t, 256> domain{};
    DWORD nameSize = name.size();
    DWORD domainSize = domain.size();
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) {
      EXPECT_EQ(toUtf8(NativeString(name.data())), account.name) << account.id;
    }
    LocalFree(sid);
  }
}

// Made in a folder that hands everyone full access down, a journal and the
// folders of a state folder take none of it: only this user (where the run
// is not elevated), Administrators and SYSTEM get in, and an elevated run's
// carry a High label. Wine keeps no descriptor of its own for a file, and
// shows this user and SYSTEM whatever was asked, and no label.
TEST_F(Win32FileSystemTest, JournalsAndStateFoldersAreThisUsersAdministratorsAndSystemsOnly) {
  setAccessList(folder, L"D:(A;OICIIO;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;" +
                            win32::toUtf16(tokenSid(TokenUser)) + L")");
  const NativeString journal = folder + L"\\hosts.hostsclean-partial";
  OpenResult created = fileSystem.createNew(journal);
  ASSERT_FALSE(created.error) << created.error.message();
  ASSERT_FALSE(created.file->close());
  const FoldersMade made = fileSystem.createFolders(folder + L"\\local\\hostsclean");
  ASSERT_FALSE(made.error) << made.error.message();
  ASSERT_EQ(made.made.size(), 2u);
  const Owner user = tokenSid(TokenUser);
  const bool elevated = fileSystem.accounts().elevated;
  for (const NativeString& path : {journal, made.made[0], made.made[1]}) {
    const AccessList list = accessListOf(path);
    std::set<Owner> sids;
    for (const AccessEntry& entry : list.entries) {
      EXPECT_THAT(entry.sid, AnyOf(Eq(user), Eq(administrators), Eq(localSystem))) << toUtf8(path);
      EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE) << toUtf8(path);
      EXPECT_EQ(entry.flags & INHERITED_ACE, 0) << toUtf8(path) << " " << entry.sid;
      sids.insert(entry.sid);
    }
    if (!underWine()) {
      EXPECT_TRUE(list.isProtected) << toUtf8(path);
      const std::set<Owner> expected = elevated
                                           ? std::set<Owner>{administrators, localSystem}
                                           : std::set<Owner>{user, administrators, localSystem};
      EXPECT_EQ(sids, expected) << toUtf8(path);
    }
  }
  EXPECT_EQ(fileSystem.readUnfollowed(journal).standing.highLabel, elevated && !underWine());
  for (const Owner& writer : fileSystem.readUnfollowed(journal).standing.writers) {
    EXPECT_THAT(writer, AnyOf(Eq(user), Eq(administrators), Eq(localSystem)));
  }
}

// The run's own journal beside the file is played back; the same journal
// once its access list lets everyone write it is not, as on POSIX one whose
// mode lets others write.
TEST_F(Win32FileSystemTest, AJournalAnyoneMayWriteIsNotPlayedBack) {
  const NativeString path = folder + L"\\hosts";
  const std::string former = "0.0.0.0 www.lumvara.com\r\n127.0.0.1 localhost\r\n";
  rewrite(path, former);
  NativeString journal;
  {
    const LockResult locked = fileSystem.lockFile(path, std::chrono::milliseconds(0));
    ASSERT_FALSE(locked.error) << locked.error.message();
    journal = locked.resolvedPath + L".hostsclean-journal";
    rewrite(journal, testing::wholeJournalOf(locked, former));
  }
  setAccessList(journal, L"D:(A;;FA;;;WD)(A;;FA;;;SY)");
  const std::string before = read(journal);
  const CleanOutcome refused = cleanHostsFile(fileSystem, path, "com");
  ASSERT_TRUE(refused.rewriteError);
  EXPECT_EQ(refused.rewriteError.message(),
            toUtf8(journal) + " was not played back: its access list lets S-1-1-0 write it; " +
                "neither it nor " + toUtf8(path) + " was touched");
  EXPECT_EQ(read(path), former);
  EXPECT_EQ(read(journal), before);

  setAccessList(journal, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" +
                             win32::toUtf16(tokenSid(TokenUser)) + L")");
  const CleanOutcome played = cleanHostsFile(fileSystem, path, "com");
  ASSERT_FALSE(played.rewriteError) << played.rewriteError.message();
  EXPECT_EQ(read(path), "127.0.0.1 localhost\n");
  EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32FileSystemTest, AReadOnlyFileIsRemoved) {
  const NativeString path = folder + L"\\journal";
  rewrite(path, "old");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(fileSystem.removeFile(path));
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace hostsclean

namespace hostsclean {
namespace {

RunState stateOf(const RunIdentity& run) {
  return judgeRun(run, factsOf(run), false).state;
}

// The platform's half of the liveness rule on real processes: a child
// that runs is alive under its creation time; once it has exited with 259
// (STILL_ACTIVE's code), its handle still held here, it has ended; its pid
// under another start, or a start before this boot, is another process;
// the checking run's own pid is never the other run.
TEST(RunIdentityWin32, TellsALiveRunFromAnEndedOne) {
  std::wstring command = L"cmd.exe /c exit 259";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &child));
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(child.hProcess, &creation, &exit, &kernel, &user));
  const RunIdentity self = currentRun();
  RunIdentity run = self;
  run.pid = child.dwProcessId;
  run.start = (std::uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
  EXPECT_NE(self.start, 0u);
  EXPECT_EQ(stateOf(run), RunState::alive);
  RunIdentity other = run;
  other.start += 1;
  EXPECT_EQ(stateOf(other), RunState::ended);
  other.start = 1;  // 1601: before this boot
  EXPECT_EQ(stateOf(other), RunState::ended);
  EXPECT_EQ(stateOf(self), RunState::ended);
  other = run;
  other.host += "-elsewhere";
  EXPECT_EQ(stateOf(other), RunState::elsewhere);
  ::ResumeThread(child.hThread);
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 10'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(stateOf(run), RunState::ended);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_EQ(stateOf(run), RunState::ended);
}

// A pid no process has: the open is refused, and the system's process
// list, read in its place, does not have it either.
TEST(RunIdentityWin32, APidNoProcessHasIsNotInTheProcessList) {
  RunIdentity nobody = currentRun();
  nobody.pid = 0xFFFFFFF0;
  const RunFacts facts = factsOf(nobody);
  const auto* process = std::get_if<WindowsProcessFacts>(&facts.process);
  ASSERT_NE(process, nullptr);
  EXPECT_NE(process->openError, 0u);
  EXPECT_EQ(process->listed, WindowsProcessFacts::Listed::absent);
  EXPECT_NE(facts.bootStart, 0u);
  EXPECT_EQ(judgeRun(nobody, facts, false).state, RunState::ended);
}

}  // namespace
}  // namespace hostsclean
