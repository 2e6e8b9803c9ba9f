#pragma once

#include <span>

#include "native_string.h"

namespace hostsclean {

int hostscleanMain(std::span<const NativeString> arguments);

}  // namespace hostsclean
