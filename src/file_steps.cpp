#include "file_steps.h"

#include <utility>

namespace hostsclean {

Error firstError(Error first, Error second) {
  return first ? std::move(first) : std::move(second);
}

Error changedWhileCleaning(const NativeString& hostsFile) {
  return Error(toUtf8(hostsFile) +
               ": the file changed while it was being cleaned; it was left as it is");
}

std::string keptUntilRemoved(const NativeString& journal) {
  return "its former text is kept in " + toUtf8(journal) + "; remove " + toUtf8(journal) +
         " to keep the file as it is now";
}

bool isSameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.index == b.index;
}

bool isUnchanged(RewriteFile& file, const FileIdentity& now, const FileIdentity& then,
                 std::string_view bytes) {
  if (now == then) {
    return true;
  }
  FileIdentity sameChange = now;
  sameChange.changed = then.changed;
  return sameChange == then && file.holds(bytes);
}

namespace {

template <typename Matches>
SameFile openIf(FileSystem& fileSystem, const NativeString& filePath, OpenFor purpose,
                Matches matches) {
  OpenResult opened = purpose == OpenFor::putBack ? fileSystem.openForPutBack(filePath)
                                                  : fileSystem.openForRewrite(filePath);
  if (opened.missing) {
    return {.changed = true};
  }
  if (opened.error) {
    return {.error = opened.error};
  }
  if (!matches(*opened.file, opened.identity)) {
    opened.file->close();
    return {.changed = true};
  }
  return {.file = std::move(opened.file), .identity = opened.identity};
}

}  // namespace

// [5]
SameFile openSameFile(FileSystem& fileSystem, const NativeString& filePath,
                      const FileIdentity& identity, std::string_view bytes, OpenFor purpose) {
  return openIf(fileSystem, filePath, purpose, [&](RewriteFile& file, const FileIdentity& now) {
    return isUnchanged(file, now, identity, bytes);
  });
}

// [5]
SameFile reopenSameFile(FileSystem& fileSystem, const NativeString& filePath,
                        const FileIdentity& identity) {
  return openIf(fileSystem, filePath, OpenFor::putBack,
                [&](RewriteFile&, const FileIdentity& now) { return isSameFile(now, identity); });
}

Error cutAndFlush(RewriteFile& file, std::uint64_t length) {
  if (Error err = file.truncate(length)) {
    return err;
  }
  return file.flush();
}

Error replaceWith(RewriteFile& file, std::string_view bytes) {
  Error err = file.writeAt(0, bytes);
  if (!err) {
    err = file.truncate(bytes.size());
  }
  if (Error flushError = file.flush()) {
    return firstError(std::move(err), std::move(flushError));
  }
  if (err && file.holds(bytes)) {
    return {};
  }
  return err;
}

}  // namespace hostsclean
