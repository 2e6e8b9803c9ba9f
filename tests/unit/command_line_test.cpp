#include "command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace hostsclean {
namespace {

constexpr PathOption option{"file", "Path to hosts file", "c:\\hosts"};

CommandLine parse(std::vector<std::string_view> words) {
  std::vector<NativeString> arguments;
  for (const auto word : words) {
    arguments.push_back(nativeFromAscii(word));
  }
  return parseCommandLine(arguments, option);
}

struct PathCase {
  std::vector<std::string_view> arguments;
  std::string_view path;
};

class CommandLinePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CommandLinePathTest, SetsThePath) {
  const CommandLine commandLine = parse(GetParam().arguments);
  ASSERT_FALSE(commandLine.error) << commandLine.error.message();
  EXPECT_FALSE(commandLine.helpRequested);
  EXPECT_EQ(commandLine.path, nativeFromAscii(GetParam().path));
}

INSTANTIATE_TEST_SUITE_P(Forms, CommandLinePathTest,
                         ::testing::Values(PathCase{{}, "c:\\hosts"}, PathCase{{"-file", "a"}, "a"},
                                           PathCase{{"-file=a"}, "a"},
                                           PathCase{{"--file", "a"}, "a"},
                                           PathCase{{"--file=a=b"}, "a=b"},
                                           PathCase{{"-file", "a", "-file=b"}, "b"},
                                           PathCase{{"-file", "-h"}, "-h"}));

struct ErrorCase {
  std::vector<std::string_view> arguments;
  std::string_view error;
};

class CommandLineErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineErrorTest, NamesTheOffendingArgument) {
  const CommandLine commandLine = parse(GetParam().arguments);
  ASSERT_TRUE(commandLine.error);
  EXPECT_EQ(commandLine.error.message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLineErrorTest,
    ::testing::Values(ErrorCase{{"hosts.txt"}, "unexpected argument: hosts.txt"},
                      ErrorCase{{"-"}, "unexpected argument: -"},
                      ErrorCase{{"-x"}, "unknown option: -x"},
                      ErrorCase{{"---file", "a"}, "unknown option: ---file"},
                      ErrorCase{{"-files", "a"}, "unknown option: -files"},
                      ErrorCase{{"--"}, "unknown option: --"},
                      ErrorCase{{"-file"}, "option needs a path: -file"},
                      ErrorCase{{"-file="}, "option needs a non-empty path: -file="},
                      ErrorCase{{"-file", ""}, "option needs a non-empty path: -file"},
                      ErrorCase{{"-file", "a", "b"}, "unexpected argument: b"},
                      ErrorCase{{"-x", "-h"}, "unknown option: -x"}));

TEST(CommandLine, HelpInAnyFormStopsParsing) {
  for (const auto* help : {"-h", "-help", "--help"}) {
    EXPECT_TRUE(parse({help}).helpRequested) << help;
    EXPECT_TRUE(parse({"-file", "a", help, "stray"}).helpRequested) << help;
  }
}

TEST(CommandLine, UsageNamesOptionHelpAndDefault) {
  EXPECT_EQ(usageText("prog", option),
            "Usage: prog [-file PATH]\n\n"
            "  -file PATH\n"
            "        Path to hosts file (default \"c:\\hosts\")\n");
}

}  // namespace
}  // namespace hostsclean
