// Runs the reactor, dispatcher and timer tests once per reactor back end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/core/reactor.h"

namespace ozn::testing {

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
