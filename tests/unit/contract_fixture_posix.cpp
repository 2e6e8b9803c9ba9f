#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "contract_fixture.h"

namespace hostsclean::testing {
namespace {

void check(bool done, const std::string& what) {
  if (!done) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
}

}  // namespace

RealSystem::RealSystem() {
  char pattern[] = "/tmp/hostsclean-contract-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  folder_ = pattern;
}

RealSystem::~RealSystem() {
  std::filesystem::remove_all(folder_);
}

std::string RealSystem::name() {
  return "Posix";
}

FileSystem& RealSystem::fileSystem() {
  return systemFileSystem();
}

NativeString RealSystem::path(std::string_view name) const {
  return folder_ + "/" + std::string(name);
}

void RealSystem::put(const NativeString& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  check(static_cast<bool>(out), "write " + path);
}

std::optional<std::string> RealSystem::contents(const NativeString& path) const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void RealSystem::replace(const NativeString& path, std::string_view bytes) {
  const NativeString replacement = path + ".replacement";
  put(replacement, bytes);
  check(::rename(replacement.c_str(), path.c_str()) == 0, "rename " + replacement);
}

void RealSystem::append(const NativeString& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
  check(static_cast<bool>(out), "append " + path);
}

void RealSystem::editKeepingWriteTime(const NativeString& path, std::size_t offset,
                                      std::string_view bytes) {
  struct stat before {};
  check(::stat(path.c_str(), &before) == 0, "stat " + path);
  // Past the change time's granularity, so that only it can tell.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  check(descriptor >= 0, "open " + path);
  const ssize_t written =
      ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(descriptor);
  check(written == static_cast<ssize_t>(bytes.size()), "write " + path);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat " + path);
}

bool RealSystem::link(const NativeString& linkPath, const NativeString& target) {
  check(::symlink(target.c_str(), linkPath.c_str()) == 0, "symlink " + linkPath);
  return true;
}

// A FIFO with no writer would block an ordinary open for ever.
std::vector<NativeString> RealSystem::nonRegularNames() {
  const NativeString fifo = path("fifo");
  check(::mkfifo(fifo.c_str(), 0600) == 0, "mkfifo " + fifo);
  return {fifo, folder_, "/dev/null", "/dev/zero"};
}

std::string RealSystem::nameTakenText(std::string_view) {
  return std::strerror(EEXIST);
}

std::string RealSystem::missingText(bool) {
  return std::strerror(ENOENT);
}

// Forked before this process holds any lock: a child shares its parent's
// open files, and a lock with them.
struct LockInAnotherProcess::Process {
  pid_t child = -1;
};

LockInAnotherProcess::LockInAnotherProcess(const NativeString& path,
                                           std::chrono::milliseconds holdFor)
    : process_(std::make_unique<Process>()) {
  int ready[2];
  if (::pipe(ready) != 0) {
    return;
  }
  process_->child = ::fork();
  if (process_->child == 0) {
    ::close(ready[0]);
    const LockResult result = systemFileSystem().lockFile(path, std::chrono::milliseconds(0));
    const char told = result.lock ? 'l' : result.outcome == LockResult::Outcome::busy ? 'b' : '-';
    ssize_t written = ::write(ready[1], &told, 1);
    std::this_thread::sleep_for(holdFor);
    ::_exit(written == 1 ? 0 : 1);
  }
  ::close(ready[1]);
  if (process_->child > 0 && ::read(ready[0], &told_, 1) != 1) {
    told_ = '?';
  }
  ::close(ready[0]);
}

LockInAnotherProcess::~LockInAnotherProcess() {
  if (process_->child > 0) {
    ::waitpid(process_->child, nullptr, 0);
  }
}

}  // namespace hostsclean::testing
