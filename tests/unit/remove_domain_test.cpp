#include "remove_domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "case_name.h"
#include "fake_file_system.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeFileSystem;
using ::testing::Not;

const NativeString hostsPath = nativeFromAscii("hosts");
const std::string former = "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n";
const std::string rewritten = "# hosts\n127.0.0.1 localhost\n";

class RemoveDomainTest : public ::testing::Test {
 protected:
  RemoveDomainTest() { fileSystem.files[hostsPath] = former; }

  Error rewrite(std::string_view content = former) {
    return removeDomain(fileSystem, hostsPath, content, "com");
  }
  const std::string& file() { return fileSystem.files[hostsPath]; }

  FakeFileSystem fileSystem;
};

TEST_F(RemoveDomainTest, WritesFilteredTextCutsFlushesAndCloses) {
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), rewritten);
  EXPECT_THAT(fileSystem.calls,
              ElementsAre("open hosts", "write 0 28", "truncate 28", "flush", "close"));
}

TEST_F(RemoveDomainTest, CreatesAMissingFileAndGrowsAShorterOne) {
  fileSystem.files.clear();
  EXPECT_FALSE(rewrite(""));
  EXPECT_EQ(file(), "");
  EXPECT_FALSE(rewrite("a"));
  EXPECT_EQ(file(), "a\n");
}

TEST_F(RemoveDomainTest, OverlongLineLeavesFileUntouched) {
  const std::string content = "a\r\n" + std::string(65536, 'x') + "\r\nb.com\r\n";
  fileSystem.files[hostsPath] = content;
  const Error err = rewrite(content);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "hosts: line 2 is longer than 65535 bytes");
  EXPECT_EQ(file(), content);
  EXPECT_TRUE(fileSystem.calls.empty());
}

// A block list big enough that its rewrite takes three writes.
std::string bigBlockList() {
  std::string text = "# block list\r\n";
  for (int i = 0; text.size() < (std::size_t{5} << 20); ++i) {
    text += "0.0.0.0 host" + std::to_string(i) + (i % 2 == 0 ? ".com\r\n" : ".net\r\n");
  }
  return text;
}

const std::string bigFormer = bigBlockList();

std::string formerContent(const std::string& formerText, const std::string&) {
  return formerText;
}

// The first 4096 bytes of the rewrite landed, then the first 100 of the
// former text when putting it back.
std::string partlyRestored(const std::string& formerText, const std::string& newText) {
  return formerText.substr(0, 100) + newText.substr(100, 4096 - 100) + formerText.substr(4096);
}

struct FaultCase {
  const char* name;
  std::vector<FakeFileSystem::Failure> failures;
  std::string error;
  std::string (*fileAfter)(const std::string& former, const std::string& rewritten);
};

class RemoveDomainFaultTest : public ::testing::TestWithParam<FaultCase> {};

const std::string restoreFailed = "; putting the former content back failed too: ";

TEST_P(RemoveDomainFaultTest, ReportsTheFirstErrorAndLeavesTheFormerText) {
  FakeFileSystem clean;
  ASSERT_FALSE(removeDomain(clean, hostsPath, bigFormer, "com"));
  const std::string& newText = clean.files[hostsPath];
  ASSERT_EQ(std::count(clean.calls.begin(), clean.calls.end(), "flush"), 1);
  ASSERT_EQ(std::count_if(clean.calls.begin(), clean.calls.end(),
                          [](const std::string& call) { return call.rfind("write", 0) == 0; }),
            3);

  FakeFileSystem fileSystem;
  fileSystem.files[hostsPath] = bigFormer;
  for (const auto& failure : GetParam().failures) {
    fileSystem.failOn(failure);
  }
  const Error err = removeDomain(fileSystem, hostsPath, bigFormer, "com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_TRUE(fileSystem.files[hostsPath] == GetParam().fileAfter(bigFormer, newText));
  EXPECT_THAT(fileSystem.calls, Not(Contains("close (on destruction)")));
}

const std::string writeFailed = "write hosts: injected failure";

INSTANTIATE_TEST_SUITE_P(
    Faults, RemoveDomainFaultTest,
    ::testing::Values(
        FaultCase{"Open", {{"open"}}, "open hosts: injected failure", formerContent},
        FaultCase{"FirstWrite", {{"write", 1}}, writeFailed, formerContent},
        FaultCase{"MiddleWriteShort", {{"write", 2, 1000}}, writeFailed, formerContent},
        FaultCase{"LastWrite", {{"write", 3}}, writeFailed, formerContent},
        FaultCase{"Truncate", {{"truncate"}}, "truncate hosts: injected failure", formerContent},
        FaultCase{"Flush", {{"flush"}}, "flush hosts: injected failure", formerContent},
        FaultCase{"Close", {{"close"}}, "close hosts: injected failure", formerContent},
        FaultCase{"WriteThenRestoreWrite",
                  {{"write", 1, 4096}, {"write", 2, 100}},
                  writeFailed + restoreFailed + writeFailed,
                  partlyRestored},
        FaultCase{"WriteThenRestoreFlush",
                  {{"write", 1}, {"flush", 1}},
                  writeFailed + restoreFailed + "flush hosts: injected failure",
                  formerContent},
        FaultCase{"CloseThenReopen",
                  {{"close"}, {"open", 2}},
                  "close hosts: injected failure" + restoreFailed + "open hosts: injected failure",
                  [](const std::string&, const std::string& newText) { return newText; }}),
    testing::CaseName());

}  // namespace
}  // namespace hostsclean
