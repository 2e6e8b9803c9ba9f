// The floors a rewrite in place cannot beat: read the whole file, write it
// whole back over itself from offset 0, cut it to length, flush it to disk.
// No filtering at all. With --crash-safe, the text first goes to a second
// file beside it, flushed with its folder, which is removed at the end: what
// a rewrite that survives a stop at any moment must pay at least.
//
//   floor [--crash-safe] FILE

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool writeAll(int descriptor, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::pwrite(descriptor, bytes + done, size - done, static_cast<off_t>(done));
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the text to PATH.floor-journal and makes it durable, name and all.
bool keepCopy(const std::string& path, const char* bytes, std::size_t size) {
  const std::string copy = path + ".floor-journal";
  const int descriptor = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0 || !writeAll(descriptor, bytes, size) || ::fsync(descriptor) != 0 ||
      ::close(descriptor) != 0) {
    return false;
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return folderDescriptor >= 0 && ::fsync(folderDescriptor) == 0 && ::close(folderDescriptor) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool crashSafe = argc == 3 && std::strcmp(argv[1], "--crash-safe") == 0;
  if (argc != 2 && !crashSafe) {
    std::fprintf(stderr, "usage: floor [--crash-safe] FILE\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  const int descriptor = ::open(path.c_str(), O_RDWR);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::unique_ptr<char[]> content(new char[size]);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor, content.get() + done, size - done);
    if (got <= 0) {
      std::perror("read");
      return 1;
    }
    done += static_cast<std::size_t>(got);
  }
  if (crashSafe && !keepCopy(path, content.get(), size)) {
    std::perror("copy");
    return 1;
  }
  if (!writeAll(descriptor, content.get(), size)) {
    std::perror("write");
    return 1;
  }
  if (::ftruncate(descriptor, status.st_size) != 0 || ::fsync(descriptor) != 0 ||
      ::close(descriptor) != 0) {
    std::perror("flush");
    return 1;
  }
  if (crashSafe && ::unlink((path + ".floor-journal").c_str()) != 0) {
    std::perror("remove");
    return 1;
  }
  return 0;
}
