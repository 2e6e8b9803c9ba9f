// The floors a rewrite in place cannot beat, with no filtering at all. Each
// reads the whole file, writes the first LENGTH bytes of it back over it
// from offset 0 (LENGTH: as much as the rewrite being measured writes), cuts
// it to LENGTH and flushes it to disk:
//
//   floor --streaming FILE LENGTH   through one 1 MiB buffer, a piece at a
//                                   time: what any rewrite in place pays
//   floor FILE LENGTH               the file read whole first: what a
//                                   rewrite that holds the former text pays
//   floor --crash-safe FILE LENGTH  the same, but the whole text first goes
//                                   to a second file beside it, flushed,
//                                   given its final name, flushed with its
//                                   folder and removed at the end: what a
//                                   rewrite that survives a stop at any
//                                   moment pays

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "file_text.h"

namespace {

bool writeAll(int descriptor, const char* bytes, std::size_t size, off_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put =
        ::pwrite(descriptor, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool readAll(int descriptor, char* bytes, std::size_t size, off_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got =
        ::pread(descriptor, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool streamInPlace(int descriptor, std::size_t size, std::size_t length) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::size_t offset = 0; offset < size; offset += buffer.size()) {
    const std::size_t piece = std::min(buffer.size(), size - offset);
    const std::size_t kept = offset < length ? std::min(piece, length - offset) : 0;
    if (!readAll(descriptor, buffer.data(), piece, static_cast<off_t>(offset)) ||
        !writeAll(descriptor, buffer.data(), kept, static_cast<off_t>(offset))) {
      return false;
    }
  }
  return true;
}

std::string keptCopyOf(const std::string& path) {
  return path + ".floor-journal";
}

// Writes the text to PATH.floor-partial, makes it durable, names it
// PATH.floor-journal (never over another file) and makes the name durable:
// a copy that is whole whenever it has its final name.
bool keepCopy(const std::string& path, const char* bytes, std::size_t size) {
  const std::string partial = path + ".floor-partial";
  const int descriptor =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0 || !writeAll(descriptor, bytes, size, 0) || ::fsync(descriptor) != 0 ||
      ::close(descriptor) != 0 ||
      ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, keptCopyOf(path).c_str(),
                  RENAME_NOREPLACE) != 0) {
    return false;
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return folderDescriptor >= 0 && ::fsync(folderDescriptor) == 0 && ::close(folderDescriptor) == 0;
}

bool holdWholeInPlace(int descriptor, const std::string& path, std::size_t size, std::size_t length,
                      bool crashSafe) {
  // In memory taken as hostsclean takes it: the fastest to read into here.
  hostsclean::FileText text = hostsclean::FileText::withRoom(size);
  if (!readAll(descriptor, text.data(), size, 0)) {
    return false;
  }
  if (crashSafe && !keepCopy(path, text.data(), size)) {
    return false;
  }
  return writeAll(descriptor, text.data(), length, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if ((argc != 3 && argc != 4) || (argc == 4 && mode != "--streaming" && mode != "--crash-safe")) {
    std::fprintf(stderr, "usage: floor [--streaming | --crash-safe] FILE LENGTH\n");
    return 2;
  }
  const std::string path = argv[argc - 2];
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::size_t length =
      std::min<std::size_t>(std::strtoull(argv[argc - 1], nullptr, 10), size);
  const bool rewritten = mode == "--streaming" ? streamInPlace(descriptor, size, length)
                                               : holdWholeInPlace(descriptor, path, size, length,
                                                                  mode == "--crash-safe");
  if (!rewritten || ::ftruncate(descriptor, static_cast<off_t>(length)) != 0 ||
      ::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  if (mode == "--crash-safe" && ::unlink(keptCopyOf(path).c_str()) != 0) {
    std::perror("remove");
    return 1;
  }
  return 0;
}
