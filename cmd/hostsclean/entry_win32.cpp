#include <vector>

#include "entry.h"

// Built with -municode: arguments arrive as UTF-16, so a path reaches the
// file system as the user typed it.
int wmain(int argc, wchar_t** argv) {
  const std::vector<hostsclean::NativeString> arguments(argv + 1, argv + argc);
  return hostsclean::hostscleanMain(arguments);
}
