// hostsclean: lifts the block on Lumvara that was set up in the hosts file,
// by rewriting the file without every line that contains "com".

#include <new>
#include <span>
#include <string>
#include <string_view>

#include "clean_hosts.h"
#include "command_line.h"
#include "entry.h"
#include "logger.h"
#include "platform.h"

namespace hostsclean {
namespace {

constexpr std::string_view programName = "hostsclean";
constexpr std::string_view serviceHost = "www.lumvara.com";
constexpr std::string_view filterSubstring = "com";

constexpr PathOption fileOption{
    .name = "file",
    .help = "Path to hosts file",
    .defaultValue = "c:\\Windows\\System32\\Drivers\\etc\\hosts",
};

constexpr int exitSuccess = 0;
constexpr int exitFatal = 1;
constexpr int exitUsage = 2;

std::string successMessage() {
  std::string message = "\n\n host dosyasindan ";
  message.append(serviceHost).append(" engelleme yonlendirmesi kaldirildi. \n https://");
  message.append(serviceHost).append(" adresine tekrar girip Lumvaraya baglanmayi deneyiniz.");
  return message;
}

int run(std::span<const NativeString> arguments) {
  const CommandLine commandLine = parseCommandLine(arguments, fileOption);
  if (commandLine.helpRequested) {
    writeStandardOutput(usageText(programName, fileOption));
    return exitSuccess;
  }
  if (commandLine.error) {
    writeStandardError(std::string(programName) + ": " + commandLine.error.message() + "\n" +
                       usageText(programName, fileOption));
    return exitUsage;
  }
  const NativeString& hostsPath = commandLine.path;

  const auto [readResult, err] = cleanHostsFile(systemFileSystem(), hostsPath, filterSubstring);
  if (readResult) {
    logMessage("Error reading hosts: " + readResult.message() + "\n");
    return exitSuccess;
  }
  if (err) {
    logMessage(
        "host dosyasi okunamadi. c:\\Windows\\System32\\Drivers\\etc\\hosts olmasi gereken "
        "dosyan\xc4\xb1n yolunu kontrol edin. : " +
        err.message());
    return exitFatal;
  }
  logMessage(successMessage());
  return exitSuccess;
}

}  // namespace

// The entry point of either platform hands its arguments, program name
// excluded, to this.
int hostscleanMain(std::span<const NativeString> arguments) {
  try {
    return run(arguments);
  } catch (const std::bad_alloc&) {
    writeStandardError("hostsclean: out of memory\n");
    return exitFatal;
  }
}

}  // namespace hostsclean
