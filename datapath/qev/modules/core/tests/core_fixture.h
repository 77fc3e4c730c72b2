// A host with the core module loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ozn_core.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::core::testing {

class CoreTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("oznt-core");
  }
  // The lines that contain `text`.
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : host().logLines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace ozn::core::testing
