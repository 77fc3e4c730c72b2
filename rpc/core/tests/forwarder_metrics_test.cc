// The stream-forwarder metric family: one relay's counts land in the total,
// its priority's and its service's nodes.
#include <string>

#include <gtest/gtest.h>

#include "common/metrics/registry.h"
#include "rpc/metrics/forwarder_metrics.h"

namespace ozn::rpc {
namespace {

// Reads a node back through the registry by path and tags, not through the relay, so the checks
// cover where a count lands as well as its value.
std::string Events(metrics::MetricRegistry& registry, const std::string& path, const metrics::tags& t) {
  metrics::Metric<net::NetFreqCounter> m(registry.key(path), t);
  return m->string(true);
}

TEST(ForwarderMetrics, CountsGoToTotalPriorityAndService) {
  metrics::MetricRegistry registry;
  RpcStreamMetrics family(registry, RpcStreamMetrics::Options{true, true});
  // The service node below is tagged "VelkDb", only the part of this full name after the last dot.
  boost::shared_ptr<StreamForwarderMetrics> relay = family.Forwarder("talvor.ozn.velkdb.VelkDb", StreamPriority::HIGH);
  relay->on_create();
  relay->on_bind(true);
  relay->on_bind(false);
  // The argument is the number of frames, not one event per call: 0 and then 5 must read as 5,
  // where counting calls would give 2.
  relay->on_frame_drop(0);
  relay->on_frame_drop(5);
  relay->on_release();
  // The empty tag set selects the total; the other rows carry one tag each.
  const struct {
    const char* name;
    metrics::tags tags;
  } nodes[] = {{"total", metrics::tags()},
               {"priority", metrics::tags{{"priority", "high"}}},
               {"service", metrics::tags{{"service", "VelkDb"}}}};
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.name);
    const metrics::tags& t = node.tags;
    // The comma in the searched text ends the number, so 50 or 51 would not pass for 5.
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/data/drop/frames", t).find("v~num: 5,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/bind/success", t).find("v~num: 1,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/bind/failure", t).find("v~num: 1,"), std::string::npos);
    EXPECT_NE(Events(registry, "/ozn/rpc/forwarder/~/release", t).find("v~num: 1,"), std::string::npos);
  }
  // Priorities that are not one of the four levels count as normal.
  EXPECT_EQ(detail::StreamPriorityIdx(static_cast<StreamPriority>(70)), detail::StreamPriorityIdx(StreamPriority::NORMAL));
}

}  // namespace
}  // namespace ozn::rpc
