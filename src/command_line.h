#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "native_string.h"

namespace hostsclean {

// The program's one option, which names a path.
struct PathOption {
  std::string_view name;
  std::string_view help;
  std::string_view defaultValue;  // ASCII
};

struct CommandLine {
  NativeString path;
  bool helpRequested = false;
  Error error;  // a usage error, naming the offending argument
};

// Accepts -NAME PATH, -NAME=PATH, --NAME PATH and --NAME=PATH (the last one
// given wins) and -h, -help or --help. Arguments are read in order up to the
// first help request or error; anything else is an error, a bare argument
// too, so that a mistyped command never falls back to the default path.
CommandLine parseCommandLine(std::span<const NativeString> arguments, const PathOption& option);

std::string usageText(std::string_view program, const PathOption& option);

}  // namespace hostsclean
