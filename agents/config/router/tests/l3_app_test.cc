// The router app's sending: over its kernel link to a socket peer in this
// process (byte for byte), and to the router module in a running hxkhost,
// which counts the records it took from each UPDATE.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace CfgAgent {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using testing::Gnl2Peer;
using Bytes = std::vector<uint8_t>;
namespace v3 = talvor::ozn::velkdb;

// Two fixtures drive an L3App from opposite ends of its link. L3AppPeerTest starts the app against
// a Gnl2Peer and reads back the raw messages, using a FULL SYNC END sent after each action to mark
// where that action's output stops. L3AppModuleTest sees no bytes, so it compares the module's
// receive counter before and after sending. Sending is asynchronous in both: a test first waits
// for the link, then for the marker or the counter. The barrier and link status tests call the app
// directly and look at the store's write queue or the log.
constexpr const char* LINK_NAME = "gnrb-test-link";

// A record of `length` bytes of an unknown type, filled with its index.
uint8_t* Record(uint16_t length, uint8_t fill) {
  uint8_t* r = NewTlv(99, length);
  // Filling starts after the header, so the type and length written by NewTlv stay intact. An
  // 8-byte record has 4 bytes of fill.
  for (uint16_t i = GNR_HEADER_LEN; i < length; ++i) r[i] = fill;
  return r;
}

class L3AppPeerTest : public ::testing::Test {
 protected:
  L3AppPeerTest() : dir_("cfgagent-l3"), workers_(2, 6) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    // HXK_ROOT is set before the peer and the app exist, and both are given the same LINK_NAME.
    peer_ = std::make_unique<Gnl2Peer>(LINK_NAME);
    peer_->SetAuto(false);
    cache_.reset(new StateCache);
    store_.reset(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", LINK_NAME);
    app_.reset(new L3App(cfg, cache_.get(), store_.get()));
    app_->Start();
  }
  ~L3AppPeerTest() override { app_->Stop(); }

  // What `act` sends: everything before the FULL SYNC END sent after it.
  std::vector<Bytes> SentBy(const std::function<void()>& act) {
    const size_t before = Count(), ends = Ends();
    act();
    app_->SendFullSyncEnd();
    std::vector<Bytes> out;
    if (!peer_->WaitFor([&](const Gnl2Peer& p) { return p.Count(GNR_MSG_FULL_SYNC_END) > ends; })) {
      ADD_FAILURE() << "the end marker never came";
      return out;
    }
    auto lock = peer_->Lock();
    // The loop has no bound of its own: the wait above proved that a marker was received after
    // `before`. The lock is held because the peer may still be appending to the list.
    for (size_t i = before; Gnl2Peer::Get16(peer_->received()[i].data()) != GNR_MSG_FULL_SYNC_END; ++i)
      out.push_back(peer_->received()[i]);
    return out;
  }
  size_t Ends() {
    auto lock = peer_->Lock();
    return peer_->Count(GNR_MSG_FULL_SYNC_END);
  }
  size_t Count() {
    auto lock = peer_->Lock();
    return peer_->received().size();
  }

  // Members are destroyed in reverse order, so the app goes before the store, cache, peer and
  // workers it was built on, and the directory goes last.
  ozn::testing::TempDir dir_;
  testing::ScopedWorkers workers_;
  std::unique_ptr<Gnl2Peer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<L3App> app_;
};

TEST_F(L3AppPeerTest, RecordsArePackedIntoUpdatesOfAtMost4095Bytes) {
  struct Case {
    const char* what;
    std::vector<uint16_t> records;
    // Each length includes the 4-byte UPDATE header: 4 + 2000 + 2091 = 4095 just fits, while 2000
    // + 2092 would make 4096 and is split into 4 + 2000 = 2004 and 4 + 2092 = 2096.
    std::vector<size_t> updates;  // the lengths of the UPDATEs sent
  } cases[] = {
      {"no record, no update", {}, {}},
      {"4091 bytes of records fill one update", {2000, 2091}, {4095}},
      {"one byte more moves the last record on", {2000, 2092}, {2004, 2096}},
      {"an oversized record goes alone", {4200, 8}, {4204, 12}},
      {"an oversized record after others", {8, 4200}, {12, 4204}},
  };
  ASSERT_TRUE(peer_->WaitFor([](const Gnl2Peer& p) { return p.connected(); }));
  for (const Case& c : cases) {
    std::vector<Bytes> sent = SentBy([&] {
      RecordBatch batch;
      uint8_t fill = 0;
      // Records handed to AppendRecord are not freed here, unlike the expected copies built
      // further down.
      for (uint16_t length : c.records) app_->AppendRecord(batch, Record(length, ++fill));
      app_->FinishRecords(batch);
    });
    std::vector<size_t> lengths;
    uint8_t fill = 0;
    Bytes records;
    for (const Bytes& m : sent) {
      EXPECT_EQ(Gnl2Peer::Get16(m.data()), GNR_MSG_UPDATE) << c.what;
      EXPECT_EQ(Gnl2Peer::Get16(m.data() + 2), m.size()) << c.what;
      lengths.push_back(m.size());
      records.insert(records.end(), m.begin() + GNR_HEADER_LEN, m.end());
    }
    EXPECT_EQ(lengths, c.updates) << c.what;
    // Every record whole, in order.
    Bytes expected;
    // `fill` runs through the same sequence 1, 2, ... as when sending, so a lost, swapped or cut
    // record changes the comparison even if the update lengths match.
    for (uint16_t length : c.records) {
      uint8_t* r = Record(length, ++fill);
      expected.insert(expected.end(), r, r + length);
      std::free(r);
    }
    EXPECT_EQ(records, expected) << c.what;
  }
}

TEST_F(L3AppPeerTest, OnlyTheLastBarrierOfABatchIsAcknowledged) {
  auto barrier = [](std::optional<uint64_t> version) {
    v3::BarrierMsg b;
    if (version) b.set_desired_state_version(*version);
    return b;
  };
  app_->ProcessBarriers({barrier(3), barrier(4), barrier(9)});
  // Position decides, not the presence of a version: the last barrier here has none, so 10 is not
  // acknowledged either. With the empty batch also adding nothing, 9 from the first call is the
  // sole request.
  app_->ProcessBarriers({barrier(10), barrier(std::nullopt)});
  app_->ProcessBarriers({});
  auto& q = *store_->GetWriteQueue();
  ASSERT_EQ(q.size(), 1u);
  std::unique_ptr<ModifyRequestList> list(q.Get());
  ASSERT_EQ(list->size(), 1u);
  const std::string text = list->front().ShortDebugString();
  v3::ProcessedBarrierMsg ack;
  ack.set_vertical_id(v3::VERTICAL_ID_L3);
  ack.set_barrier_num(9);
  EXPECT_NE(text.find("PROCESSED_BARRIER"), std::string::npos) << text;
  // An embedded protobuf message keeps its serialized bytes inside its parent, so a byte search
  // finds the acknowledgement without unpacking the request.
  EXPECT_NE(list->front().SerializeAsString().find(ack.SerializeAsString()), std::string::npos) << text;
}

TEST_F(L3AppPeerTest, OnlyItsOwnLinkUpAndDownAreLogged) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  app_->OnLinkStatusChange(app_->GetLink(), DataplaneLink::LINK_DOWN);
  app_->OnLinkStatusChange(app_->GetLink(), DataplaneLink::LINK_UP);
  app_->OnLinkStatusChange(nullptr, DataplaneLink::LINK_DOWN);
  app_->OnLinkStatusChange(app_->GetLink(), static_cast<DataplaneLink::LinkStatus>(2));
  const std::string text = log.Stop();
  EXPECT_EQ(ozn::testing::CountOf(text, "l3: hxklink down"), 1u) << text;
  EXPECT_EQ(ozn::testing::CountOf(text, "l3: hxklink up"), 1u) << text;
  // The shorter text matches both lines above, so a total of 2 shows that the null link and the
  // status value 2 logged nothing under this prefix.
  EXPECT_EQ(ozn::testing::CountOf(text, "l3: hxklink"), 2u) << text;
}

TEST(L3AppConfigTest, AnEmptyConfigNamesNoLinkAndAMissingPathFails) {
  testing::ScopedWorkers workers(1, 2);
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app(new L3App(boost::property_tree::ptree(), cache.get(), store.get()));
  EXPECT_EQ(static_cast<DataplaneHxklink*>(app->GetLink())->name(), "");
  EXPECT_TRUE(BridgeApp::GetInstance());
  // Dropping the last reference destroys the app and clears the instance, before another
  // construction is tried.
  app.reset();
  EXPECT_FALSE(BridgeApp::GetInstance());
  boost::property_tree::ptree other;
  other.put("something", "else");
  // Unlike a config with no entries at all, one that has entries but lacks hxklink.path throws.
  EXPECT_THROW(L3App(other, cache.get(), store.get()), boost::property_tree::ptree_error);
}

// Against the router module: instance 7 counts the records of the UPDATEs
// it walked; a record the walk could not frame would end it early.
class L3AppModuleTest : public gnrbtest::RouterHostSuite<L3AppModuleTest> {
 public:
  static constexpr char kHostName[] = "l3app-module";

 protected:
  // A failed query reads as 0, so a caller that polls simply tries again. The state is allocated
  // by the call and freed here.
  static uint32_t Received() {
    GnrhxkCPSyncState* state = nullptr;
    if (GNRHXK_GetGnrInstanceCPSyncState(kInstance, &state) != 0) return 0;
    const uint32_t n = state->entry[0].numReceived;
    std::free(state);
    return n;
  }
};

TEST_F(L3AppModuleTest, TheModuleTakesEveryRecordOfEveryUpdate) {
  testing::ScopedWorkers workers(2, 6);
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app = testing::StartL3App(cache.get(), store.get());
  ASSERT_TRUE(testing::LinkUp(*app));
  const uint32_t before = Received();
  // A full UPDATE of 4095 bytes: 338 empty LIF and route records and a
  // last end-of-routes record padded to the 4091 bytes the records may
  // take.
  constexpr int kPairs = 169;
  // 4091 - 338 * 12 = 35 bytes, which makes 339 records in all.
  constexpr uint16_t kLastLength = 4091 - 2 * kPairs * 12;
  RecordBatch batch;
  for (int i = 0; i <= kPairs; ++i) {
    // Both messages are built on every pass, so on the last one the LIF message must be freed
    // although only the route record is used.
    for (uint8_t* m : {BuildEmptyLifUpdate(7), BuildEmptyRouteUpdate(7)}) {
      const bool last = i == kPairs;
      if (last && GetTlvType(m + GNR_HEADER_LEN) != GNR_REC_ROUTE_UPDATE) {
        std::free(m);
        continue;
      }
      const uint16_t length = GetTlvLength(m + GNR_HEADER_LEN);
      uint8_t* record = NewTlv(GetTlvType(m + GNR_HEADER_LEN), last ? kLastLength : length);
      std::memcpy(record, m + GNR_HEADER_LEN, length);
      // The copy overwrote the new header with the original length of 12; the last record needs
      // its 35 back, or the module's walk would misplace the record's end.
      SetTlvLength(record, last ? kLastLength : length);
      std::free(m);
      app->AppendRecord(batch, record);
    }
  }
  {
    ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
    ozn::testing::LogCapture log;
    app->FinishRecords(batch);
    // The logged payload leaves out the 4-byte header. Seeing 4091 here shows that the whole batch
    // was still together when it was finished.
    const std::string text = log.Stop();
    EXPECT_EQ(ozn::testing::CountOf(text, "Send Update to dataplane, payload len: 4091"), 1u) << text;
  }
  // The fixed messages: the module walks the one record of each.
  app->SendToDataplane(BuildEmptyLifUpdate(7));
  app->SendToDataplane(BuildEmptyRouteUpdate(7));
  // 2 * 169 + 1 records from the batch and one from each fixed message give 341. The counter is
  // cumulative, hence the difference from `before`.
  EXPECT_TRUE(Eventually([&] { return Received() == before + 2 * kPairs + 3; }, 30s))
      << Received() - before << " from " << before << "\n" << host_->err();
  app->Stop();
}

}  // namespace
}  // namespace CfgAgent
