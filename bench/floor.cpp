// The floor a rewrite in place cannot beat: read the whole file, write it
// whole back over itself from offset 0, cut it to length, flush it to disk.
// No filtering at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor FILE\n");
    return 2;
  }
  const int descriptor = ::open(argv[1], O_RDWR);
  struct stat status {};
  if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
    std::perror(argv[1]);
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
  for (done = 0; done < size;) {
    const ssize_t put =
        ::pwrite(descriptor, content.get() + done, size - done, static_cast<off_t>(done));
    if (put <= 0) {
      std::perror("write");
      return 1;
    }
    done += static_cast<std::size_t>(put);
  }
  if (::ftruncate(descriptor, status.st_size) != 0 || ::fsync(descriptor) != 0 ||
      ::close(descriptor) != 0) {
    std::perror("flush");
    return 1;
  }
  return 0;
}
