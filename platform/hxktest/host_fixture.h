// Test fixture with one host: a private root directory, a manual clock and
// the panic trap on.  At the end every module is unloaded and the test fails
// on panics or leaks it did not take itself, on worlds still running and on
// heaps still alive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/hxk/host.h"

namespace hxk::testing {

class HostFixture : public ::testing::Test {
 protected:
  // Override to change the host's settings before it is made.
  virtual void Configure(HostConfig& config) {}

  void SetUp() override;
  void TearDown() override;

  Host& host() { return *host_; }
  const std::filesystem::path& root() const { return root_->path(); }

  // Loads and expects success.
  void Load(const std::string& module, const std::vector<std::string>& params = {});
  // Takes the recorded panics and expects exactly one, containing `text`.
  void ExpectPanic(const std::string& text);
  // Takes the recorded leaks and expects one containing `text`.
  void ExpectLeak(const std::string& text);
  // Number of log lines containing `text`.
  size_t LogCount(const std::string& text) const;

 private:
  std::unique_ptr<ozn::testing::TempDir> root_;
  std::unique_ptr<Host> host_;
};

}  // namespace hxk::testing
