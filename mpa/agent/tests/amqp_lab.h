// A real rabbitmq-server over TLS for one test, with python3-pika playing
// the managers through pika_peer.py; the test is skipped with a notice
// when either is missing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/amqp_broker.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "mpa/agent/rmq_connection.h"

namespace OznMpa::testing {

// Gives a test a running broker and the means to act on it from outside. SetUp has to succeed
// first, since the helpers use the interpreter and port it found: Peer builds a command line,
// RunPeer runs one to its end and fails the test on error, and Connection makes the agent's own
// kind of connection.
class AmqpLab : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = ozn::testing::FindPython3With("pika");
    // Checked before the start, so an absent tool skips the test while a broker that will not
    // start fails it.
    if (python_.empty() || !ozn::testing::AmqpBroker::Available()) {
      GTEST_SKIP() << "needs rabbitmq-server and python3-pika";
    }
    ASSERT_TRUE(broker_.Start()) << broker_.error();
  }

  std::unique_ptr<RmqConnection> Connection(const std::string& password, const uint8_t* thumbprint) {
    return std::make_unique<RmqConnection>("127.0.0.1", broker_.port(), "/", thumbprint, broker_.user(),
                                           password, true);
  }
  std::unique_ptr<RmqConnection> Connection() {
    return Connection(broker_.password(), broker_.thumbprint().data());
  }
  std::vector<std::string> Peer(std::vector<std::string> args) {
    // The fixed arguments come first, then the command, for instance "exchange" and "mp_exchange".
    std::vector<std::string> argv = {python_, OZN_PIKA_PEER, std::to_string(broker_.port()),
                                     broker_.user(), broker_.password()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  void RunPeer(std::vector<std::string> args) { ozn::testing::OutputOrFail(Peer(std::move(args))); }

  std::string python_;
  ozn::testing::AmqpBroker broker_;
};

}  // namespace OznMpa::testing
