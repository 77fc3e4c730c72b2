// The managers' heartbeats answered through the agent's publisher, and the
// two ways they turn into ERROR for the engine: a changed configuration
// hash at once, silence once the monitor expires.
#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/action.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/heartbeat_handler.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/recording_connection.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;

// Wraps a heartbeat in the serialized form the handler has to parse. The id is 77 in every
// message, so a reply can be matched to it. With withSession false the session id stays unset,
// which is one of the two reasons for refusal tested below.
std::shared_ptr<RmqMessage> Heartbeat(bool withSession, const std::string& hash) {
  talvor::ozn::messaging::HeartbeatMsg heartbeat;
  heartbeat.set_heartbeat_id(77);
  if (withSession) heartbeat.set_session_id("sess-1");
  heartbeat.set_configuration_hash(hash);
  const std::string bytes = heartbeat.SerializeAsString();
  auto body = std::make_shared<RmqBody>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), body->GetData());
  auto header = std::make_shared<RmqHeader>("mgr", "", "", "", "", "", "", "", "", "", nullptr, "", 1, 0, 0, 0);
  return std::make_shared<RmqMessage>("mp_exchange", 1, "hb", header, body);
}

// Replies travel from the handler through controller_ and endpoint_ to connection_, which keeps
// them in sent. The members depend on one another in declaration order: config_ needs dir_,
// engine_ needs config_, endpoint_ needs both, and controller_ takes engine_ and endpoint_, so
// reordering them would pass on uninitialized pointers.
class HeartbeatHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_->GetClient()->Start(connection_, {});
    endpoint_->GetRmqInfo()->mpQueue0 = "mp.q0";
    // The agent's current hash: heartbeats carrying hash-1 agree with it, and hash-2 stands for a
    // configuration changed on the managers' side.
    endpoint_->GetRmqInfo()->configurationHash = "hash-1";
  }
  ozn::testing::TempDir dir_{"ozn-heartbeat"};
  std::shared_ptr<MpaConfig> config_ = testing::LoadAgentConfig(dir_);
  std::shared_ptr<FE> engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, 1ms);
  std::shared_ptr<RmqEndpoint> endpoint_ = std::make_shared<RmqEndpoint>(config_, engine_);
  std::shared_ptr<EndpointController> controller_ =
      std::make_shared<EndpointController>(engine_, endpoint_, nullptr);
  std::shared_ptr<testing::RecordingConnection> connection_ = std::make_shared<testing::RecordingConnection>();
};

TEST_F(HeartbeatHandling, MatchingHashAnsweredOthersRefused) {
  HeartbeatMsgHandler handler(controller_);
  ASSERT_TRUE(handler.HandleMessage(Heartbeat(true, "hash-1")));
  ASSERT_EQ(connection_->sent.size(), 1u);
  // The empty name is the AMQP default exchange, which routes by queue name, so the routing key
  // mp.q0 addresses the managers' queue directly.
  EXPECT_EQ(connection_->sent[0].exchange, "");
  EXPECT_EQ(connection_->sent[0].routingKey, "mp.q0");
  talvor::ozn::messaging::HeartbeatResponseMsg response;
  ASSERT_TRUE(response.ParseFromString(connection_->sent[0].body));
  EXPECT_EQ(response.heartbeat_id(), 77u);
  EXPECT_EQ(response.session_id(), "sess-1");

  ozn::testing::LogCapture capture;
  EXPECT_FALSE(handler.HandleMessage(Heartbeat(false, "hash-1")));
  // Checked between the two refusals to tell them apart: a missing session id leaves the engine
  // alone, while the changed hash queues ERROR.
  EXPECT_EQ(engine_->QueuedEvents(), 0u);
  EXPECT_FALSE(handler.HandleMessage(Heartbeat(true, "hash-2")));
  EXPECT_EQ(engine_->NextEvent(0), FE::ERROR);
  // Still the one reply from the first heartbeat, as neither refusal is answered.
  EXPECT_EQ(connection_->sent.size(), 1u);
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("missing heartbeat_id or session_id"), std::string::npos);
  EXPECT_NE(log.find("configuration_hash mismatch new [hash-2] -> old [hash-1]"), std::string::npos);

  // A reply that cannot be sent surfaces as an exception, not as the false that marks a refused
  // heartbeat.
  connection_->status = -1;
  EXPECT_THROW(handler.HandleMessage(Heartbeat(true, "hash-1")), RmqConnectionException);
}

TEST_F(HeartbeatHandling, SilenceExpiresTheMonitor) {
  // Set before the handler is constructed, so that its monitoring starts out with one second.
  endpoint_->GetRmqInfo()->heartbeatIntervalMs = 1000;
  HeartbeatMsgHandler handler(controller_);
  // No heartbeat is ever passed in, so the event can only come from the monitor's own thread;
  // hence the polling, with a limit well above the interval.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return engine_->QueuedEvents() > 0; }, 10s));
  EXPECT_EQ(engine_->NextEvent(0), FE::ERROR);
}

}  // namespace
}  // namespace OznMpa
