#include "remove_domain.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "byte_sink.h"
#include "checksum.h"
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
class FileOutput final : public BufferedSink {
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
      buffer_ = std::span<char>(ownBuffer_.data(), needed);
    }
    setBuffer(buffer_);
  }

  void attach(RewriteFile& file) { file_ = &file; }

  // Writes what is buffered; the error is the first one of any write.
  Error finish() {
    handOnGathered();
    return error_;
  }

  std::uint64_t length() const { return offset_; }
  std::uint64_t checksum() const { return checksum_.value(); }
  // The buffer, before its first piece or once its last is written: the
  // file is read back into it, already in memory, rather than into memory of
  // its own, for the compare before the first byte and the read back.
  std::span<char> readBackRoom() const { return buffer_; }

 private:
  void handOn(std::string_view bytes) override {
    if (error_) {
      return;
    }
    error_ = file_->writeAt(offset_, bytes);
    checksum_.update(bytes);
    offset_ += bytes.size();
  }

  RewriteFile* file_ = nullptr;
  FileText ownBuffer_;
  std::span<char> buffer_;
  std::uint64_t offset_ = 0;
  PassingChecksum checksum_;  // of what was written, for the read back
  Error error_;
};

Error changedWhileRewritten(const NativeString& hostsFile, const NativeString& journal,
                            std::uint64_t formerLength) {
  return changedUnderTheWrite(toUtf8(hostsFile) + ": the file changed while it was being rewritten",
                              journal, formerLength);
}

// Puts the former text back after a failed rewrite, through the handle that
// is still open or, after a failed close, through a new one on the same file.
Error restore(FileSystem& fileSystem, const NativeString& hostsFile, const FileText& text,
              const FileIdentity& identity, std::unique_ptr<RewriteFile> file,
              const NativeString& journal, std::span<char> room) {
  if (!file) {
    SameFile reopened = reopenSameFile(fileSystem, hostsFile, identity);
    if (reopened.changed) {
      return changedWhileCleaning(hostsFile);
    }
    if (reopened.error) {
      return reopened.error;
    }
    file = std::move(reopened.file);
  }
  GuardedOutcome put = writeGuarded(*file, identity, {}, writingOf(*file, text.view(), room));
  Error closed = file->close();
  if (put.changed) {
    return changedWhileRewritten(hostsFile, journal, text.size());
  }
  return firstError(std::move(put.error), std::move(closed));
}

// Writes the filtered text over the former one; on failure puts the former
// back. The journal holds the former text throughout.
Error rewriteJournaled(FileSystem& fileSystem, const NativeString& hostsFile, const FileText& text,
                       bool racy, std::string_view substring, FileOutput& output, SameFile hosts,
                       JournalWrite& journaled) {
  const NativeString& journal = journaled.path;
  RewriteFile& file = *hosts.file;
  const std::string_view content = text.view();
  GuardedOutcome written = writeGuarded(
      file, hosts.identity, {.bytes = content, .racy = racy, .room = output.readBackRoom()}, [&] {
        output.attach(file);
        filterLines(content, substring, output);
        Error err = output.finish();
        return WrittenText{.error = std::move(err),
                           .length = output.length(),
                           .checksum = output.checksum(),
                           .room = output.readBackRoom()};
      });
  if (!written.touched) {
    // [5] Another writer came while the journal was written: nothing of the
    // file was written, and the journal goes.
    file.close();
    Error changed = written.changed ? changedWhileCleaning(hostsFile) : std::move(written.error);
    const JournalEnd dropped = commitJournal(journaled, fileSystem.removalIsFinal());
    return dropped.error ? Error(changed.message() + "; " + dropped.error.message()) : changed;
  }
  if (written.changed) {
    // Whatever another writer did is kept, with the journal.
    file.close();
    journaled.file->close();
    return changedWhileRewritten(hostsFile, journal, text.size());
  }
  Error err = std::move(written.error);
  if (!err) {
    // [10] The file holds its new text on disk: the journal is no longer
    // needed wherever it is.
    file.dropJournalPointer();
  }
  Error restoreError;
  if (err) {
    restoreError = restore(fileSystem, hostsFile, text, hosts.identity, std::move(hosts.file),
                           journal, output.readBackRoom());
  } else if ((err = file.close())) {
    restoreError = restore(fileSystem, hostsFile, text, hosts.identity, nullptr, journal,
                           output.readBackRoom());
  }
  if (restoreError) {
    journaled.file->close();
    return Error(
        err.message() + "; putting the former content back failed too: " + restoreError.message() +
        "; the former content is kept in " + toUtf8(journal) + ", which the next run puts back");
  }
  // [3] The file is on disk, with its new text or, after a failed step, its
  // former one. A journal whose removal fails takes nothing from that: it
  // is cut to its header [11], and the next run removes it whatever the
  // file holds by then. So a good rewrite is reported as one, unless the
  // cut was refused too: a whole journal would take a later change of the
  // file for an interrupted rewrite.
  const JournalEnd ended = commitJournal(journaled, fileSystem.removalIsFinal());
  if (!ended.whole) {
    return err;
  }
  return Error((err ? err.message() + "; the former text is back"
                    : toUtf8(hostsFile) + " holds its new text") +
               ", but " + staysWhole(journal, ended.error));
}

}  // namespace

Error removeDomain(FileSystem& fileSystem, const NativeString& hostsFile, FileText& text,
                   const FileIdentity& readIdentity, bool racy, std::string_view substring,
                   const JournalTarget& target) {
  const std::string_view content = text.view();
  if (const auto line = findOverlongLine(content)) {
    return Error(toUtf8(hostsFile) + ": line " + std::to_string(*line) + " is longer than " +
                 std::to_string(maxLineLength) + " bytes");
  }
  FileOutput output(text);
  // [5] Only by its times here: a racy read's bytes are compared once, just
  // before the first byte (writeGuarded), where a change made since the
  // read shows all the same, before anything of the file is written.
  SameFile hosts =
      openSameFile(fileSystem, hostsFile, readIdentity, content, false, OpenFor::rewrite);
  if (hosts.changed) {
    return changedWhileCleaning(hostsFile);
  }
  if (hosts.error) {
    return hosts.error;
  }
  if (filterKeepsContent(content, substring)) {
    // Nothing to change: the file is left as it is, closed unwritten.
    hosts.file->close();
    return {};
  }

  const auto interruptsHeld = fileSystem.holdInterrupts();  // [7]
  JournalWrite journal = beginJournal(fileSystem, target, text, substring, *hosts.file);
  if (journal.error) {
    hosts.file->close();
    return journal.error;
  }
  // [9] Another run that took the journal's name for its own since leaves
  // the file to it.
  if (Error taken = confirmJournal(fileSystem, journal, hostsFile)) {
    hosts.file->close();
    journal.file->close();
    return taken;
  }
  return rewriteJournaled(fileSystem, hostsFile, text, racy, substring, output, std::move(hosts),
                          journal);
}

}  // namespace hostsclean
