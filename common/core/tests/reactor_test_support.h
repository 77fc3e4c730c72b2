// Helpers shared by the reactor, dispatcher and timer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/core/library_log_level.h"
#include "common/core/reactor.h"
#include "common/logging/logger.h"

namespace ozn::testing {

// Collects the console copy of every record written while it lives, with
// all levels enabled. Create it before any thread that logs is started.
class LogCapture {
 public:
  LogCapture()
      : library_level_(core::library_log_level),
        process_level_(Logger::logLevel.load()),
        console_(oznLogConsoleOutput.load()) {
    core::library_log_level = OZN_TRACE;
    Logger::logLevel = OZN_TRACE;
    oznLogConsoleOutput = true;
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!stopped_) Stop();
  }
  std::string Stop() {
    stopped_ = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    core::library_log_level = library_level_;
    Logger::logLevel = process_level_;
    oznLogConsoleOutput = console_;
    return out;
  }

 private:
  int32_t library_level_;
  int32_t process_level_;
  bool console_;
  bool stopped_ = false;
};

// Runs a test once per reactor back end: the parameter forces poll.
class ReactorBackendTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { core::ForcePollReactor(GetParam()); }
  void TearDown() override { core::ForcePollReactor(false); }

  core::ReactorBackend expected_backend() const {
    return GetParam() ? core::ReactorBackend::kPoll : core::ReactorBackend::kEpoll;
  }
  // Creates the reactor of `service` now and checks which back end it got.
  void ExpectBackend(boost::asio::io_service& service) const {
    ASSERT_EQ(core::ActiveReactorBackend(service), expected_backend());
  }
};

inline std::string BackendName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "poll" : "epoll";
}

}  // namespace ozn::testing
