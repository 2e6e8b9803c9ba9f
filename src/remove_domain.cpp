#include "remove_domain.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "file_steps.h"
#include "journal.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

constexpr std::size_t maxOutputBuffer = std::size_t{1} << 20;
// Enough that the writes stay few.
constexpr std::size_t enoughSpareRoom = std::size_t{64} << 10;

// Sends the filtered text to the file from offset 0 in large writes. After
// the first failed write it writes nothing more and keeps that error.
class FileOutput final : public ByteSink {
 public:
  // The buffer is the spare room past a large text, where the system gave
  // one, else memory of its own. Either way it is taken before the file is
  // touched, and no larger than the output can need, which is at most one
  // byte more than the input.
  explicit FileOutput(FileText& text) {
    const std::size_t needed = std::min(text.size() + 1, maxOutputBuffer);
    const std::span<char> spare = text.spare();
    if (spare.size() >= std::min(needed, enoughSpareRoom)) {
      buffer_ = spare.first(std::min(spare.size(), needed));
    } else {
      ownBuffer_ = FileText::withRoom(needed);
      buffer_ = ownBuffer_.spare().first(needed);
    }
  }

  void attach(RewriteFile& file) { file_ = &file; }

  void append(std::string_view bytes) override {
    if (used_ + bytes.size() > buffer_.size()) {
      writeBuffer();
    }
    if (bytes.size() >= buffer_.size()) {
      write(bytes);
    } else {
      std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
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
    write({buffer_.data(), used_});
    used_ = 0;
  }

  void write(std::string_view bytes) {
    if (error_ || bytes.empty()) {
      return;
    }
    error_ = file_->writeAt(offset_, bytes);
    offset_ += bytes.size();
  }

  RewriteFile* file_ = nullptr;
  FileText ownBuffer_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
  Error error_;
};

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

// Writes the filtered text over the former one; on failure puts the former
// back. The journal holds the former text throughout.
Error rewriteJournaled(FileSystem& fileSystem, const NativeString& hostsFile,
                       std::string_view content, std::string_view substring, FileOutput& output,
                       std::unique_ptr<RewriteFile> hostsOutput, const NativeString& journal) {
  output.attach(*hostsOutput);
  filterLines(content, substring, output);
  Error err = output.finish();
  if (!err) {
    err = cutAndFlush(*hostsOutput, output.length());
  }
  Error restoreError;
  if (err) {
    restoreError = restore(fileSystem, hostsFile, content, std::move(hostsOutput));
  } else if ((err = hostsOutput->close())) {
    restoreError = restore(fileSystem, hostsFile, content, nullptr);
  }
  if (restoreError) {
    return Error(
        err.message() + "; putting the former content back failed too: " + restoreError.message() +
        "; the former content is kept in " + toUtf8(journal) + ", which the next run puts back");
  }
  const Error committed = commitJournal(fileSystem, journal);
  if (err) {
    return err;
  }
  if (committed) {
    return Error(committed.message() + "; the file holds its new text");
  }
  return {};
}

Error rewrite(FileSystem& fileSystem, const NativeString& hostsFile, FileText& text,
              const FileIdentity& readIdentity, std::string_view substring,
              const JournalTarget& target) {
  const std::string_view content = text.view();
  if (const auto line = findOverlongLine(content)) {
    return Error(toUtf8(hostsFile) + ": line " + std::to_string(*line) + " is longer than " +
                 std::to_string(maxLineLength) + " bytes");
  }
  FileOutput output(text);
  SameFile opened = openSameFile(fileSystem, hostsFile, readIdentity);
  if (opened.changed) {
    return changedWhileCleaning(hostsFile);
  }
  if (opened.error) {
    return opened.error;
  }
  std::unique_ptr<RewriteFile> hostsOutput = std::move(opened.file);
  if (filterKeepsContent(content, substring)) {
    // Nothing to change: the file is left as it is, closed unwritten.
    hostsOutput->close();
    return {};
  }

  const auto interruptsHeld = fileSystem.holdInterrupts();
  const JournalWrite journal = beginJournal(fileSystem, target, content);
  if (journal.error) {
    hostsOutput->close();
    return journal.error;
  }
  return rewriteJournaled(fileSystem, hostsFile, content, substring, output, std::move(hostsOutput),
                          journal.path);
}

}  // namespace

Error removeDomain(FileSystem& fileSystem, const NativeString& hostsFile, FileText& text,
                   const FileIdentity& readIdentity, std::string_view substring,
                   const JournalTarget& journal) {
  try {
    return rewrite(fileSystem, hostsFile, text, readIdentity, substring, journal);
  } catch (const std::bad_alloc&) {
    return Error(toUtf8(hostsFile) + ": not enough memory to rewrite the file");
  }
}

}  // namespace hostsclean
