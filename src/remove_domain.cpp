#include "remove_domain.h"

#include <new>
#include <string>
#include <utility>

#include "line_filter.h"

namespace hostsclean {
namespace {

constexpr std::size_t outputBufferSize = std::size_t{1} << 20;

// Sends the filtered text to the file from offset 0 in large writes. After
// the first failed write it writes nothing more and keeps that error.
class FileOutput final : public ByteSink {
 public:
  // Takes the buffer's memory up front, before the file is touched.
  FileOutput() { buffer_.reserve(outputBufferSize); }

  void attach(RewriteFile& file) { file_ = &file; }

  void append(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > outputBufferSize) {
      writeBuffer();
    }
    if (bytes.size() >= outputBufferSize) {
      write(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  // Writes what is buffered; the error is the first one of any write.
  Error finish() {
    writeBuffer();
    return error_;
  }

  std::uint64_t length() const { return offset_; }

 private:
  void writeBuffer() {
    write(buffer_);
    buffer_.clear();
  }

  void write(std::string_view bytes) {
    if (error_ || bytes.empty()) {
      return;
    }
    error_ = file_->writeAt(offset_, bytes);
    offset_ += bytes.size();
  }

  std::string buffer_;
  RewriteFile* file_ = nullptr;
  std::uint64_t offset_ = 0;
  Error error_;
};

Error firstError(Error first, Error second) {
  return first ? std::move(first) : std::move(second);
}

// Ends the file after `length` bytes written from offset 0, on disk.
Error cutAndFlush(RewriteFile& file, std::uint64_t length) {
  if (Error err = file.truncate(length)) {
    return err;
  }
  return file.flush();
}

// Makes `bytes` the whole of the file, on disk.
Error replaceWith(RewriteFile& file, std::string_view bytes) {
  if (Error err = file.writeAt(0, bytes)) {
    return err;
  }
  return cutAndFlush(file, bytes.size());
}

// Puts the former text back after a failed rewrite, through the handle that
// is still open or, after a failed close, through a new one.
Error restore(FileSystem& fileSystem, const NativeString& hostsFile, std::string_view content,
              std::unique_ptr<RewriteFile> file) {
  if (!file) {
    OpenResult reopened = fileSystem.openForRewrite(hostsFile);
    if (reopened.error) {
      return reopened.error;
    }
    file = std::move(reopened.file);
  }
  Error err = replaceWith(*file, content);
  return firstError(std::move(err), file->close());
}

Error withRestoreOutcome(Error failure, const Error& restoreError) {
  if (!restoreError) {
    return failure;
  }
  return Error(failure.message() +
               "; putting the former content back failed too: " + restoreError.message());
}

Error rewrite(FileSystem& fileSystem, const NativeString& hostsFile, std::string_view content,
              std::string_view substring) {
  if (const auto line = findOverlongLine(content)) {
    return Error(toUtf8(hostsFile) + ": line " + std::to_string(*line) + " is longer than " +
                 std::to_string(maxLineLength) + " bytes");
  }
  FileOutput output;
  OpenResult opened = fileSystem.openForRewrite(hostsFile);
  if (opened.error) {
    return opened.error;
  }
  std::unique_ptr<RewriteFile> hostsOutput = std::move(opened.file);
  output.attach(*hostsOutput);
  filterLines(content, substring, output);
  Error err = output.finish();
  if (!err) {
    err = cutAndFlush(*hostsOutput, output.length());
  }
  if (err) {
    return withRestoreOutcome(std::move(err),
                              restore(fileSystem, hostsFile, content, std::move(hostsOutput)));
  }
  if (Error closeError = hostsOutput->close()) {
    return withRestoreOutcome(std::move(closeError),
                              restore(fileSystem, hostsFile, content, nullptr));
  }
  return {};
}

}  // namespace

Error removeDomain(FileSystem& fileSystem, const NativeString& hostsFile, std::string_view content,
                   std::string_view substring) {
  try {
    return rewrite(fileSystem, hostsFile, content, substring);
  } catch (const std::bad_alloc&) {
    return Error(toUtf8(hostsFile) + ": not enough memory to rewrite the file");
  }
}

}  // namespace hostsclean
