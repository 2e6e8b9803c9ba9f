#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform.h"

namespace hostsclean {
namespace {

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hostsclean-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string folder;
  FileSystem& fileSystem = systemFileSystem();
};

TEST_F(PosixFileSystemTest, ReadsWholeFileByteForByte) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7);
  }
  const auto [content, error] = fileSystem.readFile(write("big", bytes));
  ASSERT_FALSE(error);
  EXPECT_EQ(content, bytes);
}

TEST_F(PosixFileSystemTest, ReadErrorsCarryOperationPathAndSystemText) {
  const std::string missing = folder + "/missing";
  EXPECT_EQ(fileSystem.readFile(missing).error.message(),
            "open " + missing + ": No such file or directory");
  EXPECT_EQ(fileSystem.readFile(folder).error.message(), "read " + folder + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(PosixFileSystemTest, RewriteOpensWithoutTruncatingAndKeepsTheInode) {
  const std::string path = write("hosts", "0123456789");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  OpenResult opened = fileSystem.openForRewrite(path);
  ASSERT_FALSE(opened.error);
  EXPECT_EQ(read(path), "0123456789");
  ASSERT_FALSE(opened.file->writeAt(0, "ab"));
  ASSERT_FALSE(opened.file->writeAt(2, "c"));
  ASSERT_FALSE(opened.file->truncate(3));
  ASSERT_FALSE(opened.file->flush());
  ASSERT_FALSE(opened.file->close());

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(read(path), "abc");
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(PosixFileSystemTest, RewriteCreatesAMissingFileWithMode0666LessUmask) {
  const mode_t previous = ::umask(022);
  const std::string path = folder + "/new";
  OpenResult opened = fileSystem.openForRewrite(path);
  ::umask(previous);
  ASSERT_FALSE(opened.error);
  ASSERT_FALSE(opened.file->close());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(PosixFileSystemTest, RewriteOpenErrorNamesThePath) {
  const std::string path = folder + "/no/such/folder/hosts";
  EXPECT_EQ(fileSystem.openForRewrite(path).error.message(),
            "open " + path + ": No such file or directory");
}

}  // namespace
}  // namespace hostsclean
