// The connection and stream-forwarder metric families: where one
// connection's or one relay's counts land.
#include <string>

#include <gtest/gtest.h>

#include "common/metrics/registry.h"
#include "rpc/metrics/forwarder_metrics.h"
#include "rpc/metrics/rpc_metrics.h"

namespace ozn::rpc {
namespace {

std::string Events(metrics::MetricRegistry& registry, const std::string& path, const metrics::tags& t) {
  // A handle built with the same registry key and tags reads the node that the family counts into,
  // so the tests need no access to the family's own counters.
  metrics::Metric<net::NetFreqCounter> m(registry.key(path), t);
  return m->string(true);
}

TEST(ForwarderMetrics, CountsGoToTotalPriorityAndService) {
  metrics::MetricRegistry registry;
  RpcStreamMetrics family(registry, RpcStreamMetrics::Options{true, true});
  // The full service name goes in, but the tag looked up below is its last part, "VelkDb".
  boost::shared_ptr<StreamForwarderMetrics> relay = family.Forwarder("talvor.ozn.velkdb.VelkDb", StreamPriority::HIGH);
  relay->on_create();
  relay->on_bind(true);
  relay->on_bind(false);
  // A drop of zero frames adds nothing, so the expected total is 0 + 5 = 5 frames, not two drops.
  relay->on_frame_drop(0);
  relay->on_frame_drop(5);
  relay->on_release();
  const struct {
    const char* name;
    metrics::tags tags;
  } nodes[] = {{"total", metrics::tags()},
               {"priority", metrics::tags{{"priority", "high"}}},
               {"service", metrics::tags{{"service", "VelkDb"}}}};
  // The three nodes must show equal counts, since one event is added to the total, to its priority
  // and to its service.
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.name);
    const metrics::tags& t = node.tags;
    // The comma ends the number, so a search for 5 cannot match 50.
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/data/drop/frames", t).find("v~num: 5,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/bind/success", t).find("v~num: 1,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/bind/failure", t).find("v~num: 1,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/release", t).find("v~num: 1,"), std::string::npos);
  }
  // Priorities that are not one of the four levels count as normal.
  EXPECT_EQ(detail::StreamPriorityIdx(static_cast<StreamPriority>(70)), detail::StreamPriorityIdx(StreamPriority::NORMAL));
}

bool Counted(metrics::MetricRegistry& registry, const std::string& path, const metrics::tags& t, int n) {
  return Events(registry, path, t).find("v~num: " + std::to_string(n) + ",") != std::string::npos;
}

TEST(ConnectionMetrics, SendQueuesCountByPriorityAndEndpointsWhenAsked) {
  metrics::MetricRegistry registry;
  RpcConnectionMetrics family(registry, RpcConnectionMetrics::Options{true});
  const net::Endpoint endpoint("tcp://127.0.0.1:4097");
  // Both connections share one endpoint, so their counts add up under one tag: two opens, of which
  // one is local because just the first passed true.
  auto first = family.Get(endpoint);
  auto second = family.Get(endpoint);
  first->on_open(true);
  second->on_open(false);
  const metrics::tags ep{{"ep", endpoint.url()}};
  EXPECT_TRUE(Counted(registry, "/ozn/rpc/connection/~/open", metrics::tags(), 2));
  EXPECT_TRUE(Counted(registry, "/ozn/rpc/connection/~/open", ep, 2));
  EXPECT_TRUE(Counted(registry, "/ozn/rpc/connection/~/open/local", ep, 1));

  queue::QueueMetrics* normal = first->GetStreamQueueMetrics(StreamPriority::NORMAL);
  normal->enqueue();
  normal->enqueue();
  // Two in and one out leave a queue size of 1, which the total, the priority and the endpoint
  // nodes must all show.
  normal->dequeue(std::chrono::nanoseconds(1000));
  for (const metrics::tags& t : {metrics::tags(), metrics::tags{{"priority", "normal"}}, ep}) {
    metrics::Metric<net::NetObjectCounter> size(registry.key("/ozn/rpc/connection/queue/size"), t);
    EXPECT_NE(size->string(true).find(": 1,"), std::string::npos) << size->string(true);
  }
  metrics::Metric<net::NetObjectCounter> low(registry.key("/ozn/rpc/connection/queue/size"),
                                             metrics::tags{{"priority", "low"}});
  // The low-priority node must stay clear of the normal queue's size, which shows that priorities
  // are kept apart.
  EXPECT_EQ(low->string(true).find(": 1,"), std::string::npos) << low->string(true);
  // An unknown priority throws here, unlike in the forwarder family, where it counts as normal.
  EXPECT_THROW(first->GetStreamQueueMetrics(static_cast<StreamPriority>(70)), std::out_of_range);
}

TEST(ConnectionMetrics, CloseReasonsAndTheirDetailCounters) {
  struct Case {
    CloseReason reason;
    const char* detail;  // null: "close" only
  } cases[] = {
      {CloseReason::UNKNOWN_REASON, "close/error"},   {CloseReason::SETTINGS_TIMEOUT, "close/settings"},
      {CloseReason::CLOSED_BY_USER, "close/local"},   {CloseReason::KEEPALIVE_EXPIRED, "close/keepalive/expired"},
      {CloseReason::SHUTDOWN, nullptr},               {CloseReason::ACK_STREAM_TIMEOUT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CloseReasonToCStr(c.reason));
    // A fresh registry per case keeps the counts at 1; with a shared one, the plain "close" count
    // would already be 2 in the second case.
    metrics::MetricRegistry registry;
    RpcConnectionMetrics family(registry, RpcConnectionMetrics::Options());
    family.Get(net::Endpoint("unix:///x"))->on_close(c.reason);
    EXPECT_TRUE(Counted(registry, "/ozn/rpc/connection/~/close", metrics::tags(), 1));
    int details = 0;
    // The whole list is searched, not just the expected name, so a reason that lands in a wrong or
    // an extra counter is caught too.
    for (const char* d : {"close/error", "close/settings", "close/local", "close/remote", "close/network",
                          "close/protocol", "close/keepalive/expired"}) {
      if (Counted(registry, std::string("/ozn/rpc/connection/~/") + d, metrics::tags(), 1)) {
        ++details;
        // For a reason with no detail counter the expected string is null, so a hit here fails the
        // test instead of crashing it.
        EXPECT_STREQ(d, c.detail);
      }
    }
    // This catches the opposite mistake: an expected detail that was not counted leaves zero hits,
    // and the comparison in the loop never runs.
    EXPECT_EQ(details, c.detail ? 1 : 0);
  }
}

}  // namespace
}  // namespace ozn::rpc
