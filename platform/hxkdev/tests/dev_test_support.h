// A private $HXK_ROOT for the test program, and the helper program's path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hxk::dev::testing {

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/hxkdev-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HXK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

 private:
  std::string root_;
};

inline std::string HelperPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hxkdev_testhost").string();
}

}  // namespace hxk::dev::testing
