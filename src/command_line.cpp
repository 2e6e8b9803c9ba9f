#include "command_line.h"

#include <algorithm>
#include <optional>

namespace hostsclean {
namespace {

bool equalsAscii(std::basic_string_view<NativeString::value_type> text, std::string_view ascii) {
  return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                    [](auto a, char b) { return a == static_cast<unsigned char>(b); });
}

bool isHelpRequest(const NativeString& argument) {
  return equalsAscii(argument, "-h") || equalsAscii(argument, "-help") ||
         equalsAscii(argument, "--help");
}

// The option's name as written, "-NAME" or "--NAME", without a value; with
// "=VALUE" joined on, `joinedValue` receives the value.
bool matchesOption(const NativeString& argument, std::string_view name,
                   std::optional<NativeString>& joinedValue) {
  std::basic_string_view<NativeString::value_type> rest = argument;
  for (int dashes = 0; dashes < 2 && !rest.empty() && rest.front() == '-'; ++dashes) {
    rest.remove_prefix(1);
    const auto equalsSign = rest.find('=');
    const auto written = rest.substr(0, equalsSign);
    if (!equalsAscii(written, name)) {
      continue;
    }
    if (equalsSign != rest.npos) {
      joinedValue = NativeString(rest.substr(equalsSign + 1));
    }
    return true;
  }
  return false;
}

Error usageError(std::string_view what, const NativeString& argument) {
  return Error(std::string(what) + ": " + toUtf8(argument));
}

}  // namespace

CommandLine parseCommandLine(std::span<const NativeString> arguments, const PathOption& option) {
  CommandLine result;
  result.path = nativeFromAscii(option.defaultValue);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const NativeString& argument = arguments[i];
    std::optional<NativeString> value;
    if (isHelpRequest(argument)) {
      result.helpRequested = true;
      return result;
    }
    if (!matchesOption(argument, option.name, value)) {
      const bool looksLikeOption = argument.size() > 1 && argument.front() == '-';
      result.error =
          usageError(looksLikeOption ? "unknown option" : "unexpected argument", argument);
      return result;
    }
    if (!value) {
      if (i + 1 == arguments.size()) {
        result.error = usageError("option needs a path", argument);
        return result;
      }
      value = arguments[++i];
    }
    if (value->empty()) {
      result.error = usageError("option needs a non-empty path", argument);
      return result;
    }
    result.path = std::move(*value);
  }
  return result;
}

std::string usageText(std::string_view program, const PathOption& option) {
  std::string usage = "Usage: ";
  usage.append(program).append(" [-").append(option.name).append(" PATH]\n\n");
  usage.append("  -").append(option.name).append(" PATH\n        ");
  usage.append(option.help).append(" (default \"").append(option.defaultValue).append("\")\n");
  return usage;
}

}  // namespace hostsclean
