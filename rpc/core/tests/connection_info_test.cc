// Text form and equality of the RPC connection description, and the copy
// semantics of the reconnect policy's back-off.
#include <gtest/gtest.h>

#include "rpc/core/types.h"

namespace ozn::rpc {
namespace {

ConnectionInfo Info() {
  ConnectionInfo info;
  info.id = 3;
  info.net_info.id = 9;
  info.net_info.endpoint = net::Endpoint("tcp://127.0.0.1:4098");
  return info;
}

TEST(ConnectionInfoTest, TextLeavesOutEmptyListsAndNamesBadPriorities) {
  ConnectionInfo info = Info();
  const std::string net = ", net: " + info.net_info.to_string() + "}";
  EXPECT_EQ(info.to_string(), "{id: 3, pr: normal" + net);
  info.remote_endpoint_ids = {"cfg-agent", "ops-agent"};
  EXPECT_EQ(info.to_string(), "{id: 3, pr: normal, remote endpoint ids:[cfg-agent, ops-agent]" + net);
  info.remote_endpoint_ids.clear();
  info.remote_services = {"talvor.ozn.daemon.DaemonHealth"};
  info.priority = ConnectionPriority::HIGH;
  EXPECT_EQ(info.to_string(), "{id: 3, pr: high, remote services:[talvor.ozn.daemon.DaemonHealth]" + net);
  info.priority = static_cast<ConnectionPriority>(3);
  EXPECT_EQ(info.to_string().rfind("{id: 3, pr: <ConnectionPriority::INVALID>, ", 0), 0u);
}

TEST(ConnectionInfoTest, EqualityIsFieldByFieldAndOrderMatters) {
  ConnectionInfo a = Info();
  a.remote_services = {"s1", "s2"};
  ConnectionInfo b = a;
  EXPECT_EQ(a, b);
  b.remote_services = {"s2", "s1"};
  EXPECT_NE(a, b);
  b = a;
  b.net_info.endpoint = net::Endpoint("tcp://127.0.0.1:4097");
  EXPECT_NE(a, b);
  b = a;
  b.priority = ConnectionPriority::LOW;
  EXPECT_NE(a, b);
}

TEST(ReconnectPolicyTest, CopiesContinueTheBackOffAndOnlyReconnectReconnects) {
  ReconnectPolicy policy(ReconnectPolicy::Reconnect,
                         RetryPolicy(std::chrono::milliseconds(100), std::chrono::milliseconds(1000), 2.0, 2));
  EXPECT_EQ(policy.NextRetryPolicyDelay(), 100);
  ReconnectPolicy copy = policy;
  EXPECT_EQ(copy.NextRetryPolicyDelay(), 200);
  EXPECT_EQ(copy.NextRetryPolicyDelay(), -1);
  EXPECT_EQ(policy.NextRetryPolicyDelay(), 200);
  policy.ResetRetryPolicy();
  EXPECT_EQ(policy.NextRetryPolicyDelay(), 100);
  EXPECT_TRUE(policy.reconnects());
  EXPECT_FALSE(ReconnectPolicy(static_cast<ReconnectPolicy::ReconnectBehavior>(2), RetryPolicy()).reconnects());
}

}  // namespace
}  // namespace ozn::rpc
