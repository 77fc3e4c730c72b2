// ARP table configurations: the Arp Table Update records byte for byte, a
// table too large for one record, and what each store change sends from
// the L3 table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_arp.h"
#include "agents/config/router/gnr_arp_msg.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;

const UuidMsg kRouter = Uuid(0xaa, 1), kPort = Uuid(0x10, 1), kDownPort = Uuid(0x10, 2);
constexpr uint32_t kGnrId = 4000;

v3::ArpEntryMsg V4(uint32_t address, std::optional<uint64_t> mac = std::nullopt) {
  v3::ArpEntryMsg e;
  e.mutable_ip()->set_ipv4(address);
  if (mac) e.mutable_mac()->set_mac(*mac);
  return e;
}
v3::ArpEntryMsg V6(const Bytes& address, std::optional<uint64_t> mac = std::nullopt) {
  v3::ArpEntryMsg e;
  e.mutable_ip()->set_ipv6(std::string(address.begin(), address.end()));
  if (mac) e.mutable_mac()->set_mac(*mac);
  return e;
}
v3::ArpTableConfigMsg Config(uint64_t n, std::optional<UuidMsg> port, const std::vector<v3::ArpEntryMsg>& entries) {
  v3::ArpTableConfigMsg c;
  *c.mutable_id() = Uuid(0xc0, n);
  if (port) *c.mutable_log_router_port_id() = *port;
  for (const auto& e : entries) *c.add_entry() = e;
  return c;
}

// The 64-byte name field of a port's id text.
std::string NameHex(const UuidMsg& port) {
  const std::string text = UuidMsgToString(port);
  std::string hex;
  char byte[4];
  for (size_t i = 0; i < 64; ++i) {
    std::snprintf(byte, sizeof byte, "%02x ", i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    hex += byte;
  }
  return hex;
}

Bytes Take(std::vector<uint8_t*> records) {
  Bytes out;
  for (uint8_t* r : records) {
    out.insert(out.end(), r, r + GetTlvLength(r));
    std::free(r);
  }
  return out;
}

// "gnr lif-number deleted/added" of a record.
std::string Summary(const Bytes& r) {
  const auto* head = reinterpret_cast<const GnrArpTableUpdateHead*>(r.data());
  EXPECT_EQ(GetTlvType(r.data()), GNR_REC_ARP_TABLE_UPDATE);
  const size_t d = ntohs(head->numDeleted), a = ntohs(head->numAdded);
  EXPECT_EQ(r.size(), 76 + 23 * (d + a));
  std::string name(head->lifName, strnlen(head->lifName, 64));
  return std::to_string(ntohl(head->gnrId)) + " " + name.substr(name.size() - 1) + " " + std::to_string(d) + "/" +
         std::to_string(a);
}

TEST(GnrArpRecordTest, RecordsAreTheBytesTheModuleReads) {
  const Bytes v6 = Hex("fe 80 00 00 00 00 00 00 02 11 22 ff fe 33 44 55");
  struct Case {
    const char* what;
    std::vector<uint8_t*> records;
    std::string bytes;
  } cases[] = {
      {"one IPv4 entry added",
       GNRArpTableUpdatePB2TLV(kGnrId, Config(1, kPort, {V4(0x0a000001, 0x021122334455)}), true),
       "00 19 00 63 00 00 0f a0" + NameHex(kPort) + "00 00 00 01" +
           "02 0a 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 02 11 22 33 44 55"},
      {"deleted whole: the MAC stays, none is zero, the type changes nothing",
       GNRArpTableUpdatePB2TLV(7, Config(1, kPort, {V6(v6, 0x0a0b0c0d0e0f), V4(0xc0a80001)}), false),
       "00 19 00 7a 00 00 00 07" + NameHex(kPort) + "00 02 00 00" +
           "18 fe 80 00 00 00 00 00 00 02 11 22 ff fe 33 44 55 0a 0b 0c 0d 0e 0f" +
           "02 c0 a8 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"an entry update: the removed entry without its MAC, then the added",
       GNRArpUpdatePB2TLV(7, kPort, Config(1, std::nullopt, {V4(0x0a000002, 0x020000000002)}),
                          Config(1, std::nullopt, {V4(0x0a000001, 0x020000000001)})),
       "00 19 00 7a 00 00 00 07" + NameHex(kPort) + "00 01 00 01" +
           "02 0a 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" +
           "02 0a 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 02"},
  };
  for (Case& c : cases) EXPECT_EQ(Take(std::move(c.records)), Hex(c.bytes)) << c.what;
  v3::ArpTableConfigMsg three = Config(1, kPort, {V4(1), V4(2), V4(3)});
  EXPECT_EQ(Take(GNRArpTableUpdatePB2TLV(1, three, true)).size(), 145u);
}

// The counts are 16 bits wide, but a record must fit an UPDATE alone: 174
// entries at most, the rest in the next records, deleted ones first.
TEST(GnrArpRecordTest, LargeTablesTravelInSeveralRecords) {
  std::vector<v3::ArpEntryMsg> entries;
  for (uint32_t i = 0; i < 300; ++i) entries.push_back(V4(0x0a000000 + i));
  std::vector<uint8_t*> records = GNRArpTableUpdatePB2TLV(kGnrId, Config(1, kPort, entries), true);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> summaries;
  uint32_t next = 0;
  for (uint8_t* r : records) {
    const Bytes bytes(r, r + GetTlvLength(r));
    summaries.push_back(Summary(bytes));
    EXPECT_LE(bytes.size() + GNR_HEADER_LEN, GNR_MAX_UPDATE_LEN);
    for (size_t at = sizeof(GnrArpTableUpdateHead); at < bytes.size(); at += sizeof(GnrArpEntry), ++next) {
      uint32_t address;
      std::memcpy(&address, &bytes[at + 1], 4);
      ASSERT_EQ(ntohl(address), 0x0a000000 + next);
    }
    std::free(r);
  }
  EXPECT_EQ(next, 300u);
  EXPECT_EQ(summaries, (std::vector<std::string>{"4000 1 0/174", "4000 1 0/126"}));

  v3::ArpTableConfigMsg removed = Config(1, std::nullopt, {}), added = Config(1, std::nullopt, {});
  for (uint32_t i = 0; i < 200; ++i) *removed.add_entry() = V4(i);
  for (uint32_t i = 0; i < 100; ++i) *added.add_entry() = V4(i);
  summaries.clear();
  for (uint8_t* r : GNRArpUpdatePB2TLV(kGnrId, kPort, added, removed)) {
    summaries.push_back(Summary(Bytes(r, r + GetTlvLength(r))));
    std::free(r);
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"4000 1 174/0", "4000 1 26/100"}));
}

// An address the module could not key (a short IPv6 value, none at all) is
// left out with an error line; with nothing left there is no record.
TEST(GnrArpRecordTest, EntriesWithoutAUsableAddressAreLeftOut) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  const Bytes shortV6 = Hex("fe 80 00 01");
  v3::ArpEntryMsg none;
  const Bytes mixed = Take(GNRArpTableUpdatePB2TLV(1, Config(1, kPort, {V6(shortV6), none, V4(0x0a000001)}), true));
  EXPECT_EQ(Summary(mixed), "1 1 0/1");
  EXPECT_TRUE(GNRArpTableUpdatePB2TLV(1, Config(1, kPort, {V6(shortV6)}), true).empty());
  EXPECT_NE(log.Stop().find("errorCode=\"LCP00028\""), std::string::npos);
}

// The L3 table as the store fills it: a router, an up and a down port,
// and ARP table configurations of them.
class GnrArpTablesTest : public ::testing::Test, public GnrArpHost {
 protected:
  GnrArpTablesTest() : arp_("l3", store_.l3(), *this) {
    store_.Router(kRouter, kGnrId);
    StorePort(kPort, true);
    StorePort(kDownPort, false);
    StoreConfig(Config(1, kPort, {V4(0x0a000001, 1), V4(0x0a000002, 2)}));
    StoreConfig(Config(2, kPort, {}));
    StoreConfig(Config(3, kDownPort, {V4(0x0a000003, 3)}));
  }
  void AppendRecord(RecordBatch&, uint8_t* record) override {
    records_.push_back(Summary(Bytes(record, record + GetTlvLength(record))));
    std::free(record);
  }
  void StorePort(const UuidMsg& id, bool up) {
    v3::LogRouterPortConfigMsg p;
    *p.mutable_id() = id;
    *p.mutable_log_router_id() = kRouter;
    p.set_admin_state_up(up);
    store_.L3(LOG_ROUTER_PORT_CONFIG, id, p);
  }
  void StoreConfig(const v3::ArpTableConfigMsg& c) {
    UpdateList rows{VelkDBUpdateMsg(ARP_TABLE_CONFIG, c.id().SerializeAsString(), OPERATION_UPDATE,
                                    L3_ARP_ROUTER_PORT_ID, c.log_router_port_id().SerializeAsString())};
    for (const auto& e : c.entry())
      rows.emplace_back(ARP_TABLE_CONFIG, c.id().SerializeAsString(), OPERATION_APPEND, L3_ARP_ENTRY,
                        e.SerializeAsString());
    store_.l3().UpdateDesiredState(rows, false);
  }
  static ArpTableMap Map(const std::vector<v3::ArpTableConfigMsg>& configs) {
    ArpTableMap map;
    for (const auto& c : configs) map[c.id().SerializeAsString()] = c;
    return map;
  }

  GnrStore store_;
  GnrArpTables arp_;
  std::vector<std::string> records_;
};

TEST_F(GnrArpTablesTest, EachStoreChangeSendsWhatTheModuleLacks) {
  const UuidMsg missingPort = Uuid(0x10, 9);
  struct Case {
    const char* what;
    ArpTableMap whole;  // with their router port: whole configurations
    bool add;
    ArpTableMap added, deleted;  // entry changes
    std::vector<std::string> records;
    std::string log;
  } cases[] = {
      {"an added configuration", Map({Config(1, kPort, {V4(1), V4(2)})}), true, {}, {}, {"4000 1 0/2"}, ""},
      {"a deleted configuration", Map({Config(1, kPort, {V4(1), V4(2)})}), false, {}, {}, {"4000 1 2/0"}, ""},
      {"a deleted configuration without entries", Map({Config(2, kPort, {})}), false, {}, {}, {},
       "has no entry, LRP " + UuidMsgToString(kPort) + ", op 0"},
      {"an added configuration of a down port", Map({Config(3, kDownPort, {V4(3)})}), true, {}, {}, {},
       "admin down for arp table config"},
      {"an added configuration of an unknown port", Map({Config(4, missingPort, {V4(4)})}), true, {}, {}, {},
       "not found for add arp table config"},
      {"entry A removed and B added", {}, true, Map({Config(1, std::nullopt, {V4(7)})}),
       Map({Config(1, std::nullopt, {V4(1)})}), {"4000 1 1/1"}, "entry update (gnr 4000)"},
      {"entries only added", {}, true, Map({Config(1, std::nullopt, {V4(7), V4(8)})}), {}, {"4000 1 0/2"}, ""},
      {"entries only removed", {}, true, {}, Map({Config(1, std::nullopt, {V4(1)})}), {"4000 1 1/0"}, ""},
      {"entries of a down port", {}, true, Map({Config(3, std::nullopt, {V4(9)})}), {}, {},
       "admin down for add arp table config entry"},
      {"entries of an unknown configuration", {}, true, {}, Map({Config(8, std::nullopt, {V4(9)})}), {},
       "gnr ID not found for del arp table config entry"},
  };
  for (Case& c : cases) {
    records_.clear();
    ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
    ozn::testing::LogCapture log;
    RecordBatch batch;
    // Entry changes stay in the map for the entry step.
    c.whole.insert(c.added.begin(), c.added.end());
    arp_.ProcessArpTableConfigUpdate(c.whole, c.add, batch);
    EXPECT_EQ(c.whole.size(), c.added.size()) << c.what;
    arp_.ProcessArpTableEntryUpdate(c.whole, c.deleted, batch);
    EXPECT_EQ(records_, c.records) << c.what;
    const std::string text = log.Stop();
    if (!c.log.empty()) {
      EXPECT_NE(text.find(c.log), std::string::npos) << c.what << "\n" << text;
    }
  }
}

// A port sent again takes all its configurations with entries, as added;
// a down port none.
TEST_F(GnrArpTablesTest, APortSentAgainTakesItsTables) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  RecordBatch batch;
  std::list<v3::LogRouterPortConfigMsg> ports(2);
  store_.l3().GetLogicalRouterPort(kPort, ports.front());
  store_.l3().GetLogicalRouterPort(kDownPort, ports.back());
  arp_.FullSyncArp(kGnrId, ports, batch);
  EXPECT_EQ(records_, (std::vector<std::string>{"4000 1 0/2"}));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("send arp by LRP, arp table config " + UuidMsgToString(Uuid(0xc0, 2)) + " no arp entry"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace CfgAgent
