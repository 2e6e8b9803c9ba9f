#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  const std::vector<hostsclean::NativeString> arguments(argv + 1, argv + argc);
  return hostsclean::hostscleanMain(arguments);
}
