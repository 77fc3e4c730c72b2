// Prefix lists, global and multicast settings: one table of store
// messages to the bytes of the record each gives; then the reference
// counts of prefix lists over a sequence of store changes and router-port
// adds and deletes, with what each step sends; and the lists too long
// for one record, refused with their line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_global_msg.h"
#include "agents/config/router/gnr_prefix_list.h"
#include "agents/config/router/gnr_prefix_list_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;

const UuidMsg kId = Uuid(0x0011223344556677ull, 0x8899aabbccddeeffull);
constexpr char kIdText[] = "00112233-4455-6677-8899-aabbccddeeff";

Bytes Name(const char* text, size_t field) {
  Bytes b(text, text + std::strlen(text));
  b.resize(field, 0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Take(uint8_t* record) {
  Bytes out(record, record + GetTlvLength(record));
  std::free(record);
  return out;
}

v3::PrefixMsg Entry(int32_t action, std::optional<uint32_t> ipv4, std::string ipv6, uint32_t prefixLength) {
  v3::PrefixMsg p;
  p.set_action(static_cast<v3::PrefixMsg::PrefixAction>(action));
  if (ipv4) p.mutable_network()->set_ipv4(*ipv4);
  if (!ipv6.empty()) p.mutable_network()->set_ipv6(ipv6);
  if (ipv4 || !ipv6.empty()) p.mutable_network()->set_prefix_length(prefixLength);
  return p;
}

v3::MulticastConfigMsg Multicast(std::optional<bool> enabled) {
  v3::MulticastConfigMsg m;
  *m.mutable_lr_uuid() = kId;
  if (enabled) m.set_enabled(*enabled);
  auto* igmp = m.mutable_igmp_config();
  igmp->set_query_interval(70000);
  igmp->set_max_response_time(10);
  igmp->set_last_member_query_interval(1);
  igmp->set_robustness_variable(2);
  auto* group = m.mutable_replication_range_msg()->mutable_outer_mcast_grp_addr();
  group->add_ipv4(0xe1010000);
  group->set_prefix_length(16);
  return m;
}

TEST(GnrPrefixListTest, StoreMessagesGiveTheirRecords) {
  v3::PrefixListMsg list;
  *list.mutable_id() = kId;
  list.set_index(7);
  list.set_name("not sent");
  *list.add_prefix() = Entry(v3::PrefixMsg::PERMIT, 0x0a000000, "", 8);
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, 0);
  *list.add_prefix() = Entry(v3::PrefixMsg::DENY, std::nullopt, v6, 32);
  *list.add_prefix() = Entry(v3::PrefixMsg::INVALID, std::nullopt, "", 0);
  v3::GlobalConfigMsg dual;
  dual.set_l3_forwarding_mode(v3::IPV4_AND_IPV6);
  v3::GlobalConfigMsg jumbo;
  jumbo.mutable_switching_config()->mutable_logical_uplink_config()->set_logical_uplink_mtu(9000);
  v3::GlobalConfigMsg noUplink;
  noUplink.mutable_switching_config();
  const Bytes mcastHead = Cat({Hex("001d 0046"), Name(kIdText, 48), Hex("00001234")});

  struct Case {
    const char* what;
    std::function<uint8_t*()> build;
    Bytes bytes;
  } cases[] = {
      {"prefix list of IPv4, IPv6 and an empty entry", [&] { return BuildPrefixListUpdate(list); },
       Cat({Hex("001e 0083"), Name(kIdText, 64), Hex("00000007 0003"), Hex("01 02 08 0a000000"), Bytes(12, 0),
            Hex("02 18 20 20010db8"), Bytes(12, 0), Hex("00 00 00"), Bytes(16, 0)})},
      {"empty prefix list", [&] { return BuildPrefixListUpdate(v3::PrefixListMsg()); },
       Cat({Hex("001e 004a"), Name("00000000-0000-0000-0000-000000000000", 64), Hex("00000000 0000")})},
      {"global add, dual stack, no switching", [&] { return BuildGlobalUpdate(dual, true); },
       Hex("00 1A 00 09 02 DC 05 00 00")},
      {"global add, uplink MTU 9000", [&] { return BuildGlobalUpdate(jumbo, true); }, Hex("001a 0009 01 28230000")},
      {"global add, switching without uplink", [&] { return BuildGlobalUpdate(noUplink, true); },
       Hex("001a 0009 01 00000000")},
      {"global delete", [&] { return BuildGlobalUpdate(dual, false); }, Hex("00 1A 00 09 01 00 00 00 00")},
      {"multicast enable, 225.1.0.0/16, querier 70000",
       [&] { return BuildMulticastUpdate(0x1234, Multicast(true), true); },
       Cat({mcastHead, Hex("01 e1010000 10 1170 000a 0001 0002")})},
      {"multicast enable form without enabled", [&] { return BuildMulticastUpdate(0x1234, Multicast({}), true); },
       Cat({mcastHead, Hex("00 e1010000 10 1170 000a 0001 0002")})},
      {"multicast disable form", [&] { return BuildMulticastUpdate(0x1234, Multicast(true), false); },
       Cat({mcastHead, Bytes(14, 0)})},
  };
  for (Case& c : cases) EXPECT_EQ(Take(c.build()), c.bytes) << c.what;

  ozn::testing::LogCapture log;
  v3::PrefixListMsg odd;
  odd.add_prefix()->set_action(static_cast<v3::PrefixMsg::PrefixAction>(9));
  EXPECT_EQ(Take(BuildPrefixListUpdate(odd))[74], 0);
  EXPECT_NE(log.Stop().find("GNRGetPrefixAction: Unexpected type 9"), std::string::npos);
}

// Keeps the index of every prefix-list record appended.
class IndexHost : public GnrPrefixListHost {
 public:
  void AppendRecord(RecordBatch&, uint8_t* record) override { indexes.push_back(Take(record)[71]); }
  std::vector<uint32_t> TakeIndexes() { return std::exchange(indexes, {}); }
  std::vector<uint32_t> indexes;
};

v3::PrefixListMsg List(uint64_t n, uint32_t index, int entries = 1) {
  v3::PrefixListMsg l;
  *l.mutable_id() = Uuid(0xcc, n);
  l.set_index(index);
  for (int i = 0; i < entries; ++i) *l.add_prefix() = Entry(v3::PrefixMsg::PERMIT, 0x0a000000 + i, "", 32);
  return l;
}

v3::LogRouterPortConfigMsg PortUsing(uint64_t n, std::vector<uint64_t> lists) {
  v3::LogRouterPortConfigMsg p;
  *p.mutable_id() = Uuid(0x10, n);
  auto* policy = p.add_routing_policy();
  for (uint64_t l : lists) *policy->add_prefixlist_policy_route()->mutable_prefix_list_id() = Uuid(0xcc, l);
  return p;
}

struct Lists {
  GnrStore store;
  PrefixListRefMap refs;
  RouterPortPrefixListMap portLists;
  IndexHost host;
  GnrPrefixLists lists{"l3", store.l3(), refs, portLists, host};
  RecordBatch batch;

  void Store(const v3::PrefixListMsg& l) {
    store.L3(PREFIX_LIST, l.id(), l);
    lists.ProcessPrefixListUpdate({l}, true, batch);
  }
  int32_t Count(uint64_t n) {
    auto it = refs.find(Uuid(0xcc, n).SerializeAsString());
    return it == refs.end() ? -99 : it->second;
  }
};

TEST(GnrPrefixListTest, AListIsSentOnItsFirstReferenceAndOnUpdatesWhileUsed) {
  Lists s;
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  s.Store(List(1, 5));
  s.Store(List(2, 6));
  EXPECT_TRUE(s.host.TakeIndexes().empty()) << "used by no port";

  const v3::LogRouterPortConfigMsg a = PortUsing(1, {1, 1, 2}), b = PortUsing(2, {1});
  s.lists.ReferencePrefixLists(a, s.batch);
  EXPECT_EQ(s.host.TakeIndexes(), (std::vector<uint32_t>{5, 6})) << "each once, on its first reference";
  EXPECT_EQ(s.Count(1), 2) << "one port naming a list twice counts twice";
  s.lists.ReferencePrefixLists(b, s.batch);
  EXPECT_TRUE(s.host.TakeIndexes().empty());
  EXPECT_EQ(s.Count(1), 3);

  s.lists.ReferencePrefixLists(a, s.batch);
  EXPECT_TRUE(s.host.TakeIndexes().empty()) << "re-added with the same policies";
  EXPECT_EQ(s.Count(1), 3);
  EXPECT_EQ(s.Count(2), 1);

  s.Store(List(1, 5, 2));
  EXPECT_EQ(s.host.TakeIndexes(), (std::vector<uint32_t>{5})) << "an update while used";

  s.lists.ReferencePrefixLists(PortUsing(1, {}), s.batch);
  EXPECT_EQ(s.Count(1), 1);
  EXPECT_EQ(s.Count(2), 0);
  EXPECT_EQ(s.portLists.count(a.id().SerializeAsString()), 0u) << "no references left: no entry";
  s.Store(List(2, 6));
  EXPECT_TRUE(s.host.TakeIndexes().empty()) << "an update while unused";

  std::map<std::string, uint32_t> indexes;
  s.lists.GetPrefixListIndexes(PortUsing(3, {1, 2, 1, 8}), indexes);
  EXPECT_EQ(indexes, (std::map<std::string, uint32_t>{{Uuid(0xcc, 1).SerializeAsString(), 5},
                                                      {Uuid(0xcc, 2).SerializeAsString(), 6}}));

  s.lists.ReferencePrefixLists(PortUsing(4, {9}), s.batch);
  EXPECT_EQ(s.Count(9), -99) << "a list the map does not have is not counted";
  EXPECT_EQ(s.portLists.count(PortUsing(4, {}).id().SerializeAsString()), 0u);

  s.lists.UnreferencePrefixLists(b);
  EXPECT_EQ(s.Count(1), 0);
  s.lists.ProcessPrefixListUpdate({List(1, 5)}, false, s.batch);
  s.lists.ProcessPrefixListUpdate({List(1, 5)}, false, s.batch);
  EXPECT_EQ(s.Count(1), -99);
  EXPECT_TRUE(s.host.TakeIndexes().empty()) << "nothing ever removes a list from the module";

  const std::string text = log.Stop();
  for (const char* line :
       {"l3: Add prefixList 00000000-0000-00cc-0000-000000000001 (index 5) to map",
        "l3: prefix list 00000000-0000-00cc-0000-000000000001 ref 0 when reference lif "
        "00000000-0000-0010-0000-000000000001",
        "l3: Update prefixList 00000000-0000-00cc-0000-000000000001 (index 5) ref count 3",
        "l3: remove LRP prefix list ref map entry for lif 00000000-0000-0010-0000-000000000001",
        "l3: prefix list 00000000-0000-00cc-0000-000000000008 not found when get index",
        "l3: prefix list 00000000-0000-00cc-0000-000000000009 not found in ref map when reference lif",
        "l3: remove LRP preffix list ref map entry for lif 00000000-0000-0010-0000-000000000002 when unreference",
        "l3: Delete prefixList 00000000-0000-00cc-0000-000000000001 (index 5) ref count 0",
        "l3: Delete prefixList 00000000-0000-00cc-0000-000000000001 (index 5) not found in map"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("errorCode=\"LCP00029\""), std::string::npos);
}

// A full sync counts from 0 again: a list two ports use goes out once.
TEST(GnrPrefixListTest, AFullSyncCountsAgainFromTheTable) {
  Lists s;
  s.Store(List(1, 5));
  s.lists.ReferencePrefixLists(PortUsing(1, {1}), s.batch);
  s.host.TakeIndexes();
  s.store.L3(PREFIX_LIST, List(3, 8).id(), List(3, 8));
  s.lists.FullSyncPrefixList();
  s.portLists.clear();
  EXPECT_EQ(s.Count(1), 0);
  EXPECT_EQ(s.Count(3), 0);
  s.lists.ReferencePrefixLists(PortUsing(1, {1}), s.batch);
  s.lists.ReferencePrefixLists(PortUsing(2, {1, 3}), s.batch);
  EXPECT_EQ(s.host.TakeIndexes(), (std::vector<uint32_t>{5, 8}));
}

// One record is the whole list and its length is 16 bits: a longer list,
// or a prefix length its byte cannot hold, is refused (and still counted).
TEST(GnrPrefixListTest, ListsOneRecordCannotHoldAreRefused) {
  struct Case {
    const char* what;
    v3::PrefixListMsg list;
    bool sent;
  } cases[] = {
      {"3445 entries", List(1, 1, 3445), true},
      {"3446 entries", List(2, 2, 3446), false},
      {"prefix length 288", List(3, 3), false},
  };
  cases[2].list.mutable_prefix(0)->mutable_network()->set_prefix_length(288);
  for (Case& c : cases) {
    Lists s;
    s.Store(c.list);
    ozn::testing::LogCapture log;
    RecordBatch batch;
    std::vector<Bytes> records;
    struct Keep : GnrPrefixListHost {
      std::vector<Bytes>& out;
      explicit Keep(std::vector<Bytes>& o) : out(o) {}
      void AppendRecord(RecordBatch&, uint8_t* record) override { out.push_back(Take(record)); }
    } keep(records);
    GnrPrefixLists lists("l3", s.store.l3(), s.refs, s.portLists, keep);
    lists.ReferencePrefixLists(PortUsing(1, {c.list.id().right()}), batch);
    const std::string text = log.Stop();
    EXPECT_EQ(s.refs.at(c.list.id().SerializeAsString()), 1) << c.what;
    if (c.sent) {
      ASSERT_EQ(records.size(), 1u) << c.what;
      EXPECT_EQ(records[0].size(), 74u + 19u * 3445u) << c.what;
      EXPECT_EQ(records[0][72] << 8 | records[0][73], 3445) << c.what;
      EXPECT_EQ(text.find("not sent"), std::string::npos) << c.what;
    } else {
      EXPECT_TRUE(records.empty()) << c.what;
      EXPECT_NE(text.find("l3: prefix list " + UuidMsgToString(c.list.id())), std::string::npos) << c.what;
      EXPECT_NE(text.find("not sent: "), std::string::npos) << c.what << text;
      EXPECT_NE(text.find("errorCode=\"LCP00028\""), std::string::npos) << c.what;
    }
  }
}

// The app's own handlers: a store batch's global configuration becomes the
// Global Update record, first in the batch's UPDATE; a prefix list the
// store adds is counted from 0.
TEST(GnrPrefixListTest, TheAppsHandlersTakeGlobalSettingsAndPrefixLists) {
  ScopedWorkers workers(1, 2);
  GnrStore store;
  boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<L3App> app(new L3App(boost::property_tree::ptree(), store.cache(), client.get()));
  v3::GlobalConfigMsg dual;
  dual.set_l3_forwarding_mode(v3::IPV4_AND_IPV6);
  RecordBatch batch;
  app->Handlers().ProcessGlobalConfig(dual, true, batch);
  ASSERT_EQ(batch.records.size(), 1u);
  const uint8_t* r = batch.records.front();
  EXPECT_EQ(Bytes(r, r + GetTlvLength(r)), Hex("001a 0009 02 dc050000"));
  app->Handlers().ProcessPrefixListUpdate({List(1, 5)}, true, batch);
  EXPECT_EQ(app->PrefixListRefs().at(List(1, 5).id().SerializeAsString()), 0);
}

}  // namespace
}  // namespace CfgAgent
