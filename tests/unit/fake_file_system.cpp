#include "fake_file_system.h"

#include <memory>

namespace hostsclean::testing {
namespace {

class FakeRewriteFile final : public RewriteFile {
 public:
  FakeRewriteFile(FakeFileSystem& fileSystem, NativeString path)
      : fileSystem_(fileSystem), path_(std::move(path)) {}

  ~FakeRewriteFile() override {
    if (open_) {
      fileSystem_.calls.push_back("close (on destruction)");
    }
  }

  Error writeAt(std::uint64_t offset, std::string_view bytes) override {
    record("write " + std::to_string(offset) + " " + std::to_string(bytes.size()));
    const auto failure = fileSystem_.failureFor("write");
    const std::size_t length =
        failure ? std::min(failure->bytesWrittenFirst, bytes.size()) : bytes.size();
    std::string& data = contents();
    if (data.size() < offset + length) {
      data.resize(offset + length);
    }
    data.replace(offset, length, bytes.substr(0, length));
    return failure ? failed("write") : Error();
  }

  Error truncate(std::uint64_t length) override {
    record("truncate " + std::to_string(length));
    if (fileSystem_.failureFor("truncate")) {
      return failed("truncate");
    }
    contents().resize(length);
    return {};
  }

  Error flush() override {
    record("flush");
    return fileSystem_.failureFor("flush") ? failed("flush") : Error();
  }

  Error close() override {
    record("close");
    open_ = false;
    return fileSystem_.failureFor("close") ? failed("close") : Error();
  }

 private:
  void record(std::string call) { fileSystem_.calls.push_back(std::move(call)); }
  std::string& contents() { return fileSystem_.files[path_]; }
  Error failed(const std::string& operation) const {
    return Error(operation + " " + toUtf8(path_) + ": injected failure");
  }

  FakeFileSystem& fileSystem_;
  NativeString path_;
  bool open_ = true;
};

}  // namespace

std::optional<FakeFileSystem::Failure> FakeFileSystem::failureFor(const std::string& operation) {
  const int occurrence = ++counts_[operation];
  for (const Failure& failure : failures_) {
    if (failure.operation == operation && failure.occurrence == occurrence) {
      return failure;
    }
  }
  return std::nullopt;
}

ReadResult FakeFileSystem::readFile(const NativeString& filePath) {
  calls.push_back("read " + toUtf8(filePath));
  const auto file = files.find(filePath);
  if (failureFor("read") || file == files.end()) {
    return {{}, Error("open " + toUtf8(filePath) + ": injected failure")};
  }
  return {file->second, {}};
}

OpenResult FakeFileSystem::openForRewrite(const NativeString& filePath) {
  calls.push_back("open " + toUtf8(filePath));
  if (failureFor("open")) {
    return {nullptr, Error("open " + toUtf8(filePath) + ": injected failure")};
  }
  files.try_emplace(filePath);
  return {std::make_unique<FakeRewriteFile>(*this, filePath), {}};
}

}  // namespace hostsclean::testing
