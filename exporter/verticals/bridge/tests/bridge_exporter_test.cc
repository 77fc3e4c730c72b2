// The bridging vertical against a router device this process serves with
// the module's bridge records: endpoints with their HA state and counters,
// clusters with their aggregate BFD state, reached through libgnrb's device
// road as in the daemon.
#include "exporter/verticals/bridge/bridge_exporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/l2/tests/collected.h"
#include "exporter/verticals/l2/tests/registration_order.h"
#include "exporter/verticals/l2/tests/served_device.h"

namespace ozn::exporter {
namespace {

using namespace bridge;
using ozn::exporter::testing::ServedDevice;
using Status = bridgemsg::BridgeClusterStatusMsg;
using PortState = bridgemsg::LogicalPortState;

struct Endpoint {
  std::string endpointId;
  // Written unchanged into the status record; of the states 1 to 4, 2 is the one the tests expect
  // to be reported as active.
  uint32_t haState;
  uint64_t base;  // counters are base + their offset
};

// The module's bridge side as far as the exporter reads it.
class BridgeModule {
 public:
  BridgeModule() : device_("ozn_gnr", [this](uint32_t cmd, uint64_t arg) { return Serve(cmd, arg); }) {}
  bool registered() const { return device_.registered(); }

  // Inserts or replaces the endpoint under its port name, so a test can change the state of the
  // same port between two requests. The lock is the one Serve holds while it builds a reply.
  void SetEndpoint(const std::string& port, Endpoint e) {
    std::lock_guard<std::mutex> g(mu_);
    endpoints_[port] = std::move(e);
  }
  void SetCluster(const std::string& id, uint32_t state) {
    std::lock_guard<std::mutex> g(mu_);
    clusters_[id] = state;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    endpoints_.clear();
    clusters_.clear();
  }

 private:
  // Answers one request: copies the caller's header and its request block in, appends packed
  // records to out according to the command, then copies the records and the updated header back.
  // An error return leaves before anything is written to the caller.
  HXK_ReturnStatus Serve(uint32_t cmd, uint64_t user) {
    GnrIoctlData arg{};
    std::vector<uint8_t> in;
    // The header has to be read first, since it holds the pointer and length of the request block.
    // The exact length check keeps the fixed field offsets used below, such as 192 for the port
    // name, inside the bytes that were read.
    if (!ServedDevice::Read(user, &arg) || !ServedDevice::ReadBytes(arg.dataInPtr, arg.dataInLen, &in) ||
        in.size() != GNRHXK_REQUEST_LEN) {
      return HXK_BAD_PARAM;
    }
    std::vector<uint8_t> out;
    std::lock_guard<std::mutex> g(mu_);
    // Both fields are read for every command, up to their first NUL; a field the request leaves
    // zeroed becomes an empty string.
    const std::string port(reinterpret_cast<const char*>(in.data() + kReqPortName));
    const std::string cluster(reinterpret_cast<const char*>(in.data() + kReqClusterId));
    switch (cmd) {
      case kCmdBeStats: {
        auto found = endpoints_.find(port);
        // An unknown port is an error status here, unlike an unknown cluster, which gets a
        // successful reply without entries.
        if (found == endpoints_.end()) return HXK_NOT_FOUND;
        BeStatsRecord r{};
        // Each counter is the endpoint's base plus its own offset.
        for (uint32_t at = 18; at <= 90; at += 8) {
          // With a base of 1000 the field at offset 26, bytesOut, becomes 1026. As no two offsets
          // are equal, a counter read from the wrong field shows up as a wrong number. The copy
          // goes through memcpy because the packed 64-bit fields start at offset 18 and are not
          // aligned.
          const uint64_t value = found->second.base + at;
          std::memcpy(reinterpret_cast<uint8_t*>(&r) + at, &value, sizeof value);
        }
        Append(out, r);
        break;
      }
      case kCmdBeStatus: {
        auto found = endpoints_.find(port);
        if (found == endpoints_.end()) return HXK_NOT_FOUND;
        BeStatusRecord r{};
        // The record starts zeroed and the copy stops one byte short of the field, so the text
        // stays NUL-terminated even when it is cut.
        std::strncpy(r.endpointId, found->second.endpointId.c_str(), sizeof r.endpointId - 1);
        r.haState = found->second.haState;
        Append(out, r);
        break;
      }
      // Takes no account of the port name in the request: every endpoint is listed, in the name
      // order of the map.
      case kCmdBeList:
        for (const auto& [name, e] : endpoints_) {
          BeListEntry r{};
          std::strncpy(r.portName, name.c_str(), sizeof r.portName - 1);
          Append(out, r);
        }
        break;
      case kCmdClusters:
        for (const auto& [id, state] : clusters_) {
          // An empty id selects all clusters. An id that matches none leaves out empty and the
          // call still succeeds, so the caller can tell only by the returned length.
          if (!cluster.empty() && id != cluster) continue;
          BridgeClusterEntry r{};
          std::strncpy(r.name, id.c_str(), sizeof r.name - 1);
          r.bfdState = state;
          Append(out, r);
        }
        break;
      default:
        return HXK_INVALID_IOCTL;
    }
    // On the way in dataOutLen is the room the caller has, on the way out the bytes it got. Two
    // list entries of 235 bytes give 470 when the buffer is larger; a smaller buffer gets a cut
    // reply and no error.
    arg.dataOutLen = std::min<uint32_t>(arg.dataOutLen, uint32_t(out.size()));
    if (!ServedDevice::Write(arg.dataOutPtr, out.data(), arg.dataOutLen)) return HXK_INVALID_ADDRESS;
    // The header goes back as well, because it carries the new length; without it the caller would
    // still see the size of its own buffer.
    return ServedDevice::Write(user, &arg, sizeof arg) ? HXK_OK : HXK_INVALID_ADDRESS;
  }
  // Appends the raw bytes of a record. Records must lie back to back without padding, as the
  // reader steps through them by record size.
  template <typename T>
  static void Append(std::vector<uint8_t>& out, const T& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    out.insert(out.end(), p, p + sizeof r);
  }

  std::mutex mu_;
  // Ordered maps make the listings come out sorted by id, which the tests rely on when they
  // compare results by position.
  std::map<std::string, Endpoint> endpoints_;
  std::map<std::string, uint32_t> clusters_;
  // Declared last so that it is constructed after the mutex and maps its callback uses, and
  // destroyed before them.
  ServedDevice device_;
};

// A nullptr among the ids becomes a null target pointer, which lets a test pass a missing target
// next to an empty id.
PullTargetList Targets(std::initializer_list<const char*> ids) {
  PullTargetList out;
  for (const char* id : ids) out.push_back(id != nullptr ? std::make_shared<PullTarget>(id) : nullptr);
  return out;
}

std::shared_ptr<TargetContext> Context(const std::string& id, const std::string& type) {
  return std::make_shared<TargetContext>(TargetContext{id, TargetMetaData(type, "", "")});
}

// The module is declared before the vertical, so its device is registered when the vertical is
// constructed and outlives it. One vertical serves all calls of a test, so its reply buffers carry
// over from one request to the next.
class BridgeExporterTest : public testing::ServedDeviceSuite {
 protected:
  void SetUp() override { ASSERT_TRUE(module_.registered()); }

  BridgeModule module_;
  BridgeExporter vertical_;
};

TEST_F(BridgeExporterTest, RegistersItsFourStatusTypesInOrder) {
  // The order is read from the log text, so the capture has to start before the registration.
  ozn::testing::LogCapture capture(OZN_INFO);
  auto vertical = std::make_shared<BridgeExporter>();
  vertical->RegisterCallbacks(std::make_shared<AggServiceClient>(vertical));
  const std::string text = capture.Stop();
  EXPECT_TRUE(testing::RegisteredInOrder(text, "AggSvc-L2-Bridging",
                                         {"BridgeEndpointStatusMsg", "BridgeEndpointsOnBridgeNodeMsg",
                                          "BridgeClusterStatusMsg", "HostLogicalPortStatusMsg"}));
}

TEST_F(BridgeExporterTest, EndpointStatusFollowsTheHaState) {
  struct Case {
    uint32_t ha;
    bool active;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, false}, {4, false}};
  for (const Case& c : cases) {
    module_.SetEndpoint("lp-a", {"be-a", c.ha, 0});
    std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>> out;
    vertical_.UpdateBridgeEndpointStatus(Targets({"lp-a"}), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->is_active(), c.active) << c.ha;
    EXPECT_EQ(out[0]->endpoint_id(), "be-a");
    EXPECT_EQ(out[0]->lport_id(), "lp-a");
    EXPECT_GT(out[0]->timestamp(), 0u);
  }
}

// Without targets every endpoint of the module; with them, bad ids are
// skipped with a line and unknown ones answered as not there.
TEST_F(BridgeExporterTest, EndpointAndPortStatusByTargets) {
  module_.SetEndpoint("lp-a", {"be-a", 2, 0});
  module_.SetEndpoint("lp-b", {"be-b", 3, 0});
  // 48 characters is a length the vertical is expected to refuse, although the 64-byte field of
  // the request could hold it.
  const std::string tooLong(48, 'x');
  struct Case {
    PullTargetList targets;
    // The expected port state depends on the endpoint being known, not on its HA state: lp-b is in
    // state 3 and still UP.
    std::vector<std::pair<std::string, PortState::LogicalPortStateEnum>> ports;
    size_t badLines;
  };
  const Case cases[] = {
      {Targets({}), {{"lp-a", PortState::UP}, {"lp-b", PortState::UP}}, 0},
      {Targets({"lp-b", "lp-gone"}), {{"lp-b", PortState::UP}, {"lp-gone", PortState::NOTFOUND}}, 0},
      {Targets({"", tooLong.c_str(), nullptr, "lp-a"}), {{"lp-a", PortState::UP}}, 3},
  };
  for (const Case& c : cases) {
    ozn::testing::LogCapture capture(OZN_ERROR);
    std::vector<std::shared_ptr<bridgemsg::HostLogicalPortStatusMsg>> ports;
    vertical_.UpdateLogicalPortStatus(c.targets, ports);
    std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>> endpoints;
    vertical_.UpdateBridgeEndpointStatus(c.targets, endpoints);
    const std::string text = capture.Stop();
    // The port states come together in one message, while the endpoint status is one message for
    // each accepted target.
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(size_t(ports[0]->port_status_size()), c.ports.size());
    ASSERT_EQ(endpoints.size(), c.ports.size());
    for (size_t i = 0; i < c.ports.size(); ++i) {
      EXPECT_EQ(ports[0]->port_status(int(i)).logical_port_id(), c.ports[i].first);
      EXPECT_EQ(ports[0]->port_status(int(i)).state(), c.ports[i].second);
      EXPECT_EQ(endpoints[i]->lport_id(), c.ports[i].first);
    }
    // Both updates ran on the same targets under one capture, so each bad target is logged twice:
    // three bad ones give six lines.
    EXPECT_EQ(ozn::testing::CountOf(text, "Bad PullTarget in targetIdList"), 2 * c.badLines) << text;
  }
}

TEST_F(BridgeExporterTest, ClusterStatusFromTheAggregateBfdState) {
  struct Case {
    uint32_t bfd;
    Status::BridgeClusterStatusEnum status;
    bool errorLine;
  };
  // States 1 and 7 both end as UNKNOWN; the error line is what separates a known state from a
  // value outside 1 to 4.
  const Case cases[] = {{1, Status::UNKNOWN, false},
                        {2, Status::DOWN, false},
                        {3, Status::DEGRADED, false},
                        {4, Status::UP, false},
                        {7, Status::UNKNOWN, true}};
  for (const Case& c : cases) {
    module_.SetCluster("cl-1", c.bfd);
    ozn::testing::LogCapture capture(OZN_ERROR);
    std::vector<std::shared_ptr<Status>> out;
    vertical_.UpdateBridgeClusterStatus(Targets({"cl-1"}), out);
    const std::string text = capture.Stop();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->cluster_id(), "cl-1");
    EXPECT_EQ(out[0]->status(), c.status) << c.bfd;
    EXPECT_EQ(text.find("datapath return unknown cluster state") != std::string::npos, c.errorLine) << text;
  }
}

// An id the module does not know comes back without an entry: the previous
// cluster's reply must not be read as its answer.
TEST_F(BridgeExporterTest, AnUnknownClusterIsNotAnsweredWithThePreviousReply) {
  module_.SetCluster("cl-up", kBfdUp);
  ozn::testing::LogCapture capture(OZN_ERROR);
  std::vector<std::shared_ptr<Status>> out;
  // The order matters: the reply for cl-up fills the buffer first, and the empty reply for
  // cl-unknown leaves that entry in place. Code that ignored the returned count would report the
  // second cluster as UP.
  vertical_.UpdateBridgeClusterStatus(Targets({"cl-up", "cl-unknown"}), out);
  const std::string text = capture.Stop();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->status(), Status::UP);
  EXPECT_EQ(out[1]->cluster_id(), "cl-unknown");
  EXPECT_EQ(out[1]->status(), Status::UNKNOWN);
  EXPECT_NE(text.find("Bridge cluster cl-unknown not found on this host"), std::string::npos) << text;
}

TEST_F(BridgeExporterTest, ListingReportsAtMostOneClusterAndEveryEndpoint) {
  module_.SetCluster("cl-1", kBfdDown);
  module_.SetCluster("cl-2", kBfdUp);
  std::vector<std::shared_ptr<Status>> clusters;
  vertical_.UpdateBridgeClusterStatus({}, clusters);
  // The module lists both clusters, but only the first entry is reported; the sorted map makes
  // that cl-1.
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0]->cluster_id(), "cl-1");
  EXPECT_EQ(clusters[0]->status(), Status::DOWN);

  // The whole list the buffer holds.
  for (uint32_t i = 0; i < kMaxEndpoints; ++i) module_.SetEndpoint("lp-" + std::to_string(i), {"be", 2, 0});
  std::vector<std::shared_ptr<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>> lists;
  // The target names no endpoint of the module and must not narrow the list: all 4000 are
  // expected.
  vertical_.UpdateBridgeEndpointList(Targets({"ignored"}), lists);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->endpoint_status_size(), int(kMaxEndpoints));
  EXPECT_TRUE(lists[0]->endpoint_status(0).is_active());

  // The same vertical has just handled full replies, so this also checks that an empty list is not
  // filled from what the buffers held before.
  module_.Clear();
  std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>> none;
  vertical_.UpdateBridgeEndpointStatus({}, none);
  EXPECT_TRUE(none.empty());
  clusters.clear();
  vertical_.UpdateBridgeClusterStatus({}, clusters);
  EXPECT_TRUE(clusters.empty());
}

// Counters are named whatever the managers' version; unknown endpoints,
// empty ids and other target types get nothing.
TEST_F(BridgeExporterTest, CountersAreNamedForEveryVersion) {
  module_.SetEndpoint("lp-a", {"be-a", 2, 1000});
  module_.SetEndpoint("lp-b", {"be-b", 3, 5000});
  // The numbers added are the field offsets in BeStatsRecord, with in reported as rx and out as
  // tx. The whole map is compared, so a multicast or broadcast counter reported in addition would
  // fail the test.
  const std::map<std::string, int64_t> a = {{"rx_bytes_total", 1000 + 58},     {"rx_packets_total", 1000 + 50},
                                            {"tx_bytes_total", 1000 + 26},     {"tx_packets_total", 1000 + 18},
                                            {"rx_packets_dropped", 1000 + 90}, {"tx_packets_dropped", 1000 + 82}};
  struct Version {
    uint32_t major, minor;
  };
  for (Version v : {Version{2, 3}, Version{2, 4}, Version{3, 0}}) {
    // The version is set directly on the vertical, as no client takes part in this test.
    vertical_.mpMajorVersion = v.major;
    vertical_.mpMinorVersion = v.minor;
    auto poll = std::make_shared<ProtoStoreFactoryImpl>();
    vertical_.UpdatePollStatistics(POLL_STAT_SUMMATION, poll);
    auto polled = testing::Collect(*poll);
    EXPECT_TRUE(polled.vectors.empty());
    ASSERT_EQ(polled.named.size(), 2u);
    EXPECT_EQ(polled.named["lp-a"], a);
    EXPECT_EQ(polled.named["lp-b"]["tx_packets_dropped"], 5000 + 82);
    EXPECT_EQ(polled.types["lp-a"], "LogicalPort");

    auto asked = std::make_shared<ProtoStoreFactoryImpl>();
    vertical_.UpdateOnDemandStatistics(
        TargetContextList{Context("lp-a", "LogicalPort"), Context("lp-gone", "LogicalPort"),
                          Context("lp-b", "LogicalRouterPort")},
        asked);
    auto onDemand = testing::Collect(*asked);
    // Only lp-a remains: lp-gone is unknown to the module, and lp-b exists but is asked for under
    // another target type.
    ASSERT_EQ(onDemand.named.size(), 1u);
    EXPECT_EQ(onDemand.named["lp-a"], a);
  }
  // A poll of the overwrite type yields no counters although both endpoints are still there.
  auto overwrite = std::make_shared<ProtoStoreFactoryImpl>();
  vertical_.UpdatePollStatistics(POLL_STAT_OVERWRITE, overwrite);
  EXPECT_TRUE(testing::Collect(*overwrite).named.empty());
  // The newer target form gets nothing even for lp-a, which the older form was answered for above.
  auto newer = std::make_shared<ProtoStoreFactoryImpl>();
  vertical_.UpdateOnDemandStatistics(
      TargetContextNewList{std::make_shared<TargetContextNew>(TargetContextNew{"lp-a", TargetMetaDataNew(1, "")})},
      newer);
  EXPECT_TRUE(testing::Collect(*newer).named.empty());
}

}  // namespace
}  // namespace ozn::exporter
