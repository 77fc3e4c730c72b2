// A private $HXK_ROOT for the test program, and the helper program's path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/temp_dir.h"

namespace hxk::dev::testing {

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<ozn::testing::TempDir>("hxkdev-test");
    ::setenv("HXK_ROOT", root_->path().c_str(), 1);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<ozn::testing::TempDir> root_;
};

inline std::string HelperPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hxkdev_testhost").string();
}

}  // namespace hxk::dev::testing
