#pragma once

#include <gtest/gtest.h>

#include <string>

namespace hostsclean::testing {

// Names each case of a table after its `name` member.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
    return testCase.param.name;
  }
};

}  // namespace hostsclean::testing
