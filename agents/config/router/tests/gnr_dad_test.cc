// DAD states: the DAD Status Update records byte for byte, a port of more
// states than a record holds, and the module's reports as they reach the
// cache and the store's runtime objects and leave them again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_dad.h"
#include "agents/config/router/gnr_dad_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

std::string Address(uint8_t last) {
  std::string a(16, '\0');
  a[0] = '\xfe';
  a[1] = '\x80';
  a[15] = static_cast<char>(last);
  return a;
}
v3::DadStateMsg State(uint8_t last, v3::DadStateMsg::DadStatus status, std::optional<uint64_t> version) {
  v3::DadStateMsg s;
  s.mutable_ip()->set_ipv6(Address(last));
  s.set_status(status);
  if (version) *s.mutable_version() = Uuid(*version);
  return s;
}
v3::LogRouterPortFibDadStateMsg FibState(uint64_t port, const std::vector<v3::DadStateMsg>& states) {
  v3::LogRouterPortFibDadStateMsg m;
  *m.mutable_id() = Uuid(port);
  for (const auto& s : states) *m.add_state() = s;
  return m;
}

std::string TextHex(const std::string& text) {
  std::string hex;
  char byte[4];
  for (size_t i = 0; i < 64; ++i) {
    std::snprintf(byte, sizeof byte, "%02x ", i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    hex += byte;
  }
  return hex;
}

std::vector<Bytes> Take(std::vector<uint8_t*> records) {
  std::vector<Bytes> out;
  for (uint8_t* r : records) {
    out.emplace_back(r, r + GetTlvLength(r));
    std::free(r);
  }
  return out;
}

TEST(GnrDadRecordTest, RecordsAreTheBytesTheModuleReads) {
  const std::string address = "fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
  const std::vector<Bytes> two = Take(GNRDadStatusUpdatePB2TLV(
      7, FibState(6, {State(1, v3::DadStateMsg::DADSTATUS_TENTATIVE, 9),
                      State(2, v3::DadStateMsg::DADSTATUS_FAILURE, std::nullopt)})));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0], Hex("00 1b 00 eb 00 00 00 07" + TextHex(UuidMsgToString(Uuid(6))) + "02" + address + "01 01" +
                        TextHex(UuidMsgToString(Uuid(9))) + address + "02 03" +
                        TextHex("00000000-0000-0000-0000-000000000000")));
  const std::vector<Bytes> none = Take(GNRDadStatusUpdatePB2TLV(7, FibState(6, {})));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], Hex("00 1b 00 49 00 00 00 07" + TextHex(UuidMsgToString(Uuid(6))) + "00"));
}

// The module counts states in 8 bits from the length; a record must also
// fit an UPDATE alone: 49 states at most, the rest in the next records.
// A state without 16 address bytes is left out.
TEST(GnrDadRecordTest, ManyStatesTravelInSeveralRecords) {
  v3::LogRouterPortFibDadStateMsg many = FibState(6, {});
  for (int i = 0; i < 300; ++i) *many.add_state() = State(static_cast<uint8_t>(i), v3::DadStateMsg::DADSTATUS_SUCCESS, 9);
  many.mutable_state(10)->mutable_ip()->set_ipv6("short");
  many.mutable_state(11)->clear_ip();
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  const std::vector<Bytes> records = Take(GNRDadStatusUpdatePB2TLV(7, many));
  std::vector<int> counts;
  int next = 0;
  for (const Bytes& r : records) {
    counts.push_back(r[72]);
    EXPECT_EQ(r.size(), 73 + 81u * r[72]);
    EXPECT_LE(r.size() + GNR_HEADER_LEN, GNR_MAX_UPDATE_LEN);
    for (size_t at = 73; at < r.size(); at += 81, ++next) {
      if (next == 10) next = 12;
      ASSERT_EQ(r[at + 15], static_cast<uint8_t>(next));
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{49, 49, 49, 49, 49, 49, 4}));
  EXPECT_NE(log.Stop().find("errorCode=\"LCP00028\""), std::string::npos);
}

// The cache and the store's runtime objects, fed by reports of the module
// and by the control plane's objects; port 6 is on router 1 (gnr 11).
class GnrDadStatesTest : public ::testing::Test, public GnrDadHost {
 protected:
  GnrDadStatesTest()
      : workers_(1, 2),
        cache_(new StateCache),
        store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        dad_("l3", *cache_->GetL3Table(), dadCache_, *store_, *this) {
    cache_->GetL3Table()->UpdateDesiredState({Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)),
                                              Row(LOG_ROUTER_PORT_CONFIG, 6, OPERATION_UPDATE, Port(6, 1)),
                                              Row(LOG_ROUTER_PORT_CONFIG, 7, OPERATION_UPDATE, Port(7, 2))},
                                             false);
  }
  void AppendRecord(RecordBatch&, uint8_t* record) override {
    // "gnr:last two characters of the name/count"
    const auto* head = reinterpret_cast<const GnrDadStatusUpdateHead*>(record);
    records_.push_back(std::to_string(ntohl(head->gnrId)) + ":" + std::string(head->lifName, 36).substr(34) + "/" +
                       std::to_string(head->numStates));
    std::free(record);
  }
  // A DAD Status Report's body as the module sends it.
  void Report(uint64_t port, uint8_t last, uint8_t status, uint64_t version) {
    Bytes body(145);
    const std::string name = UuidMsgToString(Uuid(port)), text = UuidMsgToString(Uuid(version));
    std::memcpy(body.data(), name.data(), name.size());
    body[64] = 0xfe;
    body[65] = 0x80;
    body[79] = last;
    body[80] = status;
    std::memcpy(body.data() + 81, text.data(), text.size());
    dad_.UpdateDadStateCache(Uuid(port), GNR_DAD_CACHE_RECORD, body.data());
    v3::LogRouterPortDadStateMsg state;
    dad_.GNRDadStatusUpdateTLV2PB(Uuid(port), state);
    if (state.has_id()) store_->PutObject(state);
  }
  // The store writes queued since the last call: "put|patch|delete port
  // [address:status@version ...]".
  Strings Writes() {
    Strings out;
    auto& q = *store_->GetWriteQueue();
    while (q.size() > 0) {
      std::unique_ptr<ModifyRequestList> list(q.Get());
      for (const auto& request : *list)
        for (const auto& m : request.modify()) {
          v3::LogRouterPortDadStateMsg s;
          std::string kind;
          if (m.has_put()) {
            kind = "put";
            s.ParseFromString(m.put().object().object_body());
          } else if (m.has_patch()) {
            kind = "patch";
            s.ParseFromString(m.patch().value());
          } else {
            kind = "delete";
            s.ParseFromString(m.delete_().object().embedded_id());
          }
          out.push_back(kind + " " + Describe(s));
        }
    }
    return out;
  }
  static std::string Describe(const v3::LogRouterPortDadStateMsg& s) {
    std::string out = std::to_string(Num(s.id()));
    for (const auto& state : s.state())
      out += " " + std::to_string(static_cast<uint8_t>(state.ip().ipv6()[15])) + ":" +
             std::to_string(state.status()) + "@" + std::to_string(Num(state.version()));
    return out;
  }

  ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<VelkdbClient> store_;
  DadStateCache dadCache_;
  GnrDadStates dad_;
  Strings records_;
};

TEST_F(GnrDadStatesTest, ReportsAreKeptUntilTheControlPlaneSettlesThem) {
  using S = v3::DadStateMsg;
  RecordBatch batch;
  // Reports: a second of one version overwrites it; versions sort by text.
  Report(6, 1, 3, 21);
  EXPECT_EQ(Writes(), Strings{"put 6 1:3@21"});
  Report(6, 2, 2, 21);
  Report(6, 3, 3, 20);
  EXPECT_EQ(Writes(), (Strings{"put 6 2:2@21", "put 6 3:3@20 2:2@21"}));
  // Tentative states settle nothing.
  dad_.ProcessFibDadStateUpdate({FibState(6, {State(3, S::DADSTATUS_TENTATIVE, 20)})}, batch, false);
  EXPECT_EQ(Writes(), Strings{});
  // One of two versions settled: a patch; the last: a patch and a delete.
  dad_.ProcessFibDadStateUpdate({FibState(6, {State(3, S::DADSTATUS_SUCCESS, 20)})}, batch, false);
  EXPECT_EQ(Writes(), Strings{"patch 6 3:3@20"});
  dad_.ProcessFibDadStateUpdate({FibState(6, {State(2, S::DADSTATUS_FAILURE, 21)})}, batch, false);
  EXPECT_EQ(Writes(), (Strings{"patch 6 2:2@21", "delete 6"}));
  EXPECT_TRUE(dadCache_.empty());
  // A settled version the cache does not know, and an empty object of a
  // port it does not hold, write nothing.
  dad_.ProcessFibDadStateUpdate({FibState(6, {State(3, S::DADSTATUS_SUCCESS, 20)}), FibState(6, {})}, batch, false);
  EXPECT_EQ(Writes(), Strings{});
  // An empty object of a port it holds deletes the runtime object.
  Report(6, 1, 3, 21);
  Writes();
  dad_.ProcessFibDadStateUpdate({FibState(6, {})}, batch, false);
  EXPECT_EQ(Writes(), Strings{"delete 6 1:3@21"});
  // A deleted object: one delete, two when the cache held the port.
  dad_.ProcessFibDadStateDelete({FibState(6, {})});
  EXPECT_EQ(Writes(), Strings{"delete 6"});
  Report(6, 1, 3, 21);
  Writes();
  dad_.ProcessFibDadStateDelete({FibState(6, {State(1, S::DADSTATUS_FAILURE, 21)})});
  EXPECT_EQ(Writes(), (Strings{"delete 6 1:3@21", "delete 6 1:3@21"}));
  EXPECT_TRUE(dadCache_.empty());
}

// A status byte that no DAD status names cannot be written to the store:
// the report is refused; a cached version that is no UUID text ends the
// object there.
TEST_F(GnrDadStatesTest, BadReportsAreRefused) {
  ozn::testing::LogCapture log;
  Report(6, 1, 9, 21);
  EXPECT_TRUE(dadCache_.empty());
  EXPECT_EQ(Writes(), Strings{});
  dadCache_[Uuid(6).SerializeAsString()]["not-a-uuid"].mutable_ip()->set_ipv6(Address(1));
  Report(6, 2, 3, 21);
  EXPECT_EQ(Writes(), Strings{"put 6 2:3@21 1:0@0"});
  const std::string text = log.Stop();
  EXPECT_NE(text.find("with unknown status 9 not recorded"), std::string::npos) << text;
  EXPECT_NE(text.find("Version UUID invalid"), std::string::npos) << text;
}

// Records carry each port's own router id; a port whose router is unknown
// gets none (the module would apply it to another router). A full
// synchronisation sends every port's states and writes nothing.
TEST_F(GnrDadStatesTest, RecordsGoToEachPortsOwnRouter) {
  using S = v3::DadStateMsg;
  auto row = [](uint64_t port, const v3::LogRouterPortFibDadStateMsg& m) {
    return PropertyRow(LOG_ROUTER_PORT_FIB_DAD_STATE, port, OPERATION_UPDATE, L3_DAD_STATUS, m.SerializeAsString());
  };
  cache_->GetL3Table()->UpdateDesiredState({row(6, FibState(6, {State(1, S::DADSTATUS_SUCCESS, 21)})),
                                            row(7, FibState(7, {State(1, S::DADSTATUS_SUCCESS, 22)})),
                                            row(8, FibState(8, {}))},
                                           false);
  Report(6, 1, 3, 21);
  Writes();
  ozn::testing::LogCapture log;
  RecordBatch batch;
  dad_.FullSyncDad(11, batch);
  EXPECT_EQ(records_, (Strings{"11:06/1"}));
  EXPECT_EQ(Writes(), Strings{});
  EXPECT_EQ(dadCache_.size(), 1u);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("gnr ID not found for dad state of LRP " + UuidMsgToString(Uuid(7))), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"LCP00029\""), std::string::npos) << text;
}

}  // namespace
}  // namespace CfgAgent
