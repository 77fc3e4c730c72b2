// A test suite sharing one hxkhost program: started before the suite's
// first test, stopped after its last (and required to end well), and
// named to every test by $HXK_ROOT, where the libraries look for it.
//
//   class MyTest : public hxk::test::HostSuite<MyTest> {
//    public:
//     static constexpr char kHostName[] = "my-test";
//     static std::string HostConfig() { return "modules: [...]\n"; }
//   };
//
// The test's target defines HXKHOST_PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/hxktest/host_program.h"

namespace hxk::test {

template <class Suite>
class HostSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    host_ = new HostProgram(HXKHOST_PATH, Suite::HostConfig(), Suite::kHostName);
    ASSERT_TRUE(host_->ready()) << host_->err();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(host_->Stop()) << host_->stopError();
    delete host_;
    host_ = nullptr;
  }

 protected:
  void SetUp() override { setenv("HXK_ROOT", host_->root().c_str(), 1); }
  void TearDown() override { unsetenv("HXK_ROOT"); }

  static inline HostProgram* host_ = nullptr;
};

}  // namespace hxk::test
