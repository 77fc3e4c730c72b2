// Whether a client's log shows a vertical's status types registered in the
// given order, none of them refused.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ozn::exporter::testing {

inline ::testing::AssertionResult RegisteredInOrder(const std::string& log, const std::string& app,
                                                    const std::vector<std::string>& types) {
  size_t at = 0;
  for (const std::string& type : types) {
    const std::string line =
        "App (" + app + ") registered status handler for msgType: talvor.ozn.agg_service.l2." + type;
    const size_t found = log.find(line, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << type << " not next in\n" << log;
    at = found;
  }
  if (log.find("MPA10024") != std::string::npos) return ::testing::AssertionFailure() << "a type was refused\n" << log;
  return ::testing::AssertionSuccess();
}

}  // namespace ozn::exporter::testing
