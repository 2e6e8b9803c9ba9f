#include "remove_domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

struct FaultCase {
  const char* name;
  std::vector<FakeFileSystem::Failure> failures;
  std::string error;
  std::string fileAfter;
};

class RemoveDomainFaultTest : public RemoveDomainTest,
                              public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RemoveDomainFaultTest, ReportsTheFirstErrorAndPutsTheFormerTextBack) {
  for (const auto& failure : GetParam().failures) {
    fileSystem.failOn(failure);
  }
  const Error err = rewrite();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_EQ(file(), GetParam().fileAfter);
  EXPECT_THAT(fileSystem.calls, Not(Contains("close (on destruction)")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RemoveDomainFaultTest,
    ::testing::Values(
        FaultCase{"Open", {{"open"}}, "open hosts: injected failure", former},
        FaultCase{"WritePartWay", {{"write", 1, 5}}, "write hosts: injected failure", former},
        FaultCase{"Truncate", {{"truncate"}}, "truncate hosts: injected failure", former},
        FaultCase{"Flush", {{"flush"}}, "flush hosts: injected failure", former},
        FaultCase{"Close", {{"close"}}, "close hosts: injected failure", former},
        FaultCase{"WriteThenRestoreWrite",
                  {{"write", 1, 20}, {"write", 2, 3}},
                  "write hosts: injected failure; putting the former content back failed too: "
                  "write hosts: injected failure",
                  rewritten.substr(0, 20) + former.substr(20)},
        FaultCase{"CloseThenReopen",
                  {{"close"}, {"open", 2}},
                  "close hosts: injected failure; putting the former content back failed too: "
                  "open hosts: injected failure",
                  rewritten}),
    testing::CaseName());

}  // namespace
}  // namespace hostsclean
