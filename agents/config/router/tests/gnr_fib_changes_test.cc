// Fib changes over an L3 table the store filled: which whole fibs and
// next-hop changes become which route records (and the lines of those that
// do not), a router's fibs sent again by family and in its route full
// synchronisation, and the address changes of a router port against the
// state last sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_fib_changes.h"
#include "agents/config/router/gnr_port_changes.h"
#include "agents/config/router/gnr_route.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;
using testing::Gnl2Peer;

// The first number shows up in the third group of the UUID's text and the second in the last,
// which is how the expected log lines tell routers (00aa) from fibs (00f0).
const UuidMsg kRouter = Uuid(0xaa, 1), kBareRouter = Uuid(0xaa, 2), kPort = Uuid(0x10, 1);
// This is 4d in hex, the id seen in the flush and end messages compared byte by byte below.
constexpr uint32_t kGnrId = 77;

UuidMsg FibId(uint64_t n) { return Uuid(0xf0, n); }

// The address is a number with its first octet on top: 0x0a010000 is 10.1.0.0.
v3::IpPrefixMsg Prefix4(uint32_t address, uint32_t length) {
  v3::IpPrefixMsg p;
  p.set_ipv4(address);
  p.set_prefix_length(length);
  return p;
}
// Only the first of the 16 address bytes is chosen: Prefix6(0x20, 8) is 2000::/8.
v3::IpPrefixMsg Prefix6(uint8_t first, uint32_t length) {
  v3::IpPrefixMsg p;
  p.set_ipv6(std::string(1, static_cast<char>(first)) + std::string(15, '\0'));
  p.set_prefix_length(length);
  return p;
}
v3::FibNextHopMsg Gateway(uint32_t address) {
  v3::FibNextHopMsg nh;
  nh.mutable_ip()->set_ipv4(address);
  return nh;
}

// A fib as the dispatcher collects it from rows: what is not given is unset.
v3::FibMsg Fib(uint64_t n, std::optional<UuidMsg> router, std::optional<v3::IpPrefixMsg> prefix,
               const std::vector<uint32_t>& gateways = {}) {
  v3::FibMsg f;
  *f.mutable_id() = FibId(n);
  if (router) *f.mutable_router_id() = *router;
  // An absent prefix and a prefix message with no address in it are different inputs: the first
  // leaves the field unset, the second sets it without a family, and the tests expect different
  // log lines for them.
  if (prefix) *f.mutable_prefix() = *prefix;
  for (uint32_t g : gateways) *f.add_nh() = Gateway(g);
  return f;
}
// The key is the serialized id, so a fib listed twice would keep its last form. ProcessFibUpdate
// erases the entries it has dealt with, which is why the tests look at the map afterwards.
FibMap Map(const std::vector<v3::FibMsg>& fibs) {
  FibMap m;
  for (const v3::FibMsg& f : fibs) m[f.id().SerializeAsString()] = f;
  return m;
}

// The fib's rows as the store writes them.
void StoreFib(GnrStore& store, const v3::FibMsg& fib) {
  const std::string id = fib.id().SerializeAsString();
  UpdateList rows;
  if (fib.has_router_id())
    rows.emplace_back(FIB, id, OPERATION_UPDATE, L3_FIB_ROUTER_ID, fib.router_id().SerializeAsString());
  if (fib.has_prefix()) rows.emplace_back(FIB, id, OPERATION_UPDATE, L3_FIB_IP_PREFIX, fib.prefix().SerializeAsString());
  // Next hops are a list, so each one is a row of its own with the append operation, while router
  // id and prefix are single values written by an update.
  for (const v3::FibNextHopMsg& nh : fib.nh())
    rows.emplace_back(FIB, id, OPERATION_APPEND, L3_FIB_NEXT_HOP, nh.SerializeAsString());
  store.l3().UpdateDesiredState(rows, false);
}

// Takes the batch's records as the app would, and keeps what is sent.
class FibHost : public GnrFibHost {
 public:
  void AppendRecord(RecordBatch& batch, uint8_t* record) override {
    batch.records.push_back(record);
    batch.totalLength = static_cast<uint16_t>(batch.totalLength + GetTlvLength(record));
  }
  // The batch goes out as one UPDATE through SendToDataplane, so `sent` holds flushes, UPDATEs and
  // end messages together in the order they were sent.
  void FlushRecords(RecordBatch& batch) override { SendToDataplane(BuildUpdateFromBatch(batch)); }
  void SendToDataplane(uint8_t* message) override {
    // A message starts with a type and a length just as a record does, so GetTlvLength serves for
    // both. The bytes must be copied before the free, since the host owns the message from this
    // call on.
    sent.emplace_back(message, message + GetTlvLength(message));
    std::free(message);
  }
  // A null result means that nothing was ever sent for the port, which the address comparison has
  // to tell apart from a port sent without addresses.
  const RouterPortState* GetRouterPortState(const UuidMsg& portId) override {
    auto found = states.find(portId.SerializeAsString());
    return found == states.end() ? nullptr : &found->second;
  }

  std::map<std::string, RouterPortState> states;
  std::vector<Bytes> sent;
};

// (type, record) of each record of the batch, which is left empty.
std::vector<Bytes> Taken(RecordBatch& batch) {
  std::vector<Bytes> out;
  // The records are copied out before the batch is cleared, as the pointers are not to be used
  // after that. Clearing also lets the cases of one test share a batch.
  for (uint8_t* r : batch.records) out.emplace_back(r, r + GetTlvLength(r));
  batch.Clear();
  return out;
}
uint16_t Type(const Bytes& record) { return Gnl2Peer::Get16(record.data()); }

class GnrFibChangesTest : public ::testing::Test {
 protected:
  // The object under test is given the table and the host at construction, so both are declared
  // before it. The second router is stored without a kernel id, which differs from a router the
  // store does not hold at all.
  GnrFibChangesTest() : fibs_("l3", store_.l3(), host_) {
    store_.Router(kRouter, kGnrId);
    store_.Router(kBareRouter, std::nullopt);
  }

  GnrStore store_;
  FibHost host_;
  GnrFibChanges fibs_;
  RecordBatch batch_;
  // Some of the expected lines are written below the info level, so the level is lowered for the
  // whole test.
  ozn::testing::ScopedLevel level_{cfgAgentLogLevel, LEVEL_DEBUG};
};

TEST_F(GnrFibChangesTest, WholeFibsBecomeRouteAddsAndDeletes) {
  struct Case {
    const char* what;
    v3::FibMsg fib;
    bool add;
    std::vector<uint16_t> records;  // the record types appended
    // An entry is taken out of the map even when no record comes of it, as with an unknown kernel
    // id or a missing prefix. It stays only when it has neither router id nor prefix, because then
    // it is a next-hop change for a later step.
    bool kept;                      // left for the next-hop step
    const char* logged;
  } cases[] = {
      {"an added fib", Fib(1, kRouter, Prefix4(0x0a010000, 16), {0x0a000001}), true, {GNR_REC_ROUTE_UPDATE}, false,
       "l3: Add fib 00000000-0000-00f0-0000-000000000001 (gnr 77)"},
      {"a deleted fib", Fib(1, kRouter, Prefix4(0x0a010000, 16)), false, {GNR_REC_ROUTE_UPDATE}, false,
       "l3: Delete fib 00000000-0000-00f0-0000-000000000001 (gnr 77)"},
      {"an added fib of a router without kernel id", Fib(2, kBareRouter, Prefix4(0x0a020000, 16)), true, {}, false,
       "errorCode=\"LCP00029\"] l3: LR 00000000-0000-00aa-0000-000000000002 not found for add fib"},
      {"a deleted fib of a router without kernel id", Fib(2, kBareRouter, Prefix4(0x0a020000, 16)), false, {}, false,
       "l3: LR 00000000-0000-00aa-0000-000000000002 not found for delete fib"},
      {"a router id without prefix", Fib(3, kRouter, std::nullopt), true, {}, false,
       "errorCode=\"LCP00920\"] l3: router id or prefix not set for fib 00000000-0000-00f0-0000-000000000003, op 1"},
      {"a prefix without router id", Fib(3, std::nullopt, Prefix4(1, 32)), false, {}, false, "op 0"},
      {"a prefix without family", Fib(4, kRouter, v3::IpPrefixMsg()), true, {}, false,
       "Received Route Update without any prefix"},
      {"next hops only", Fib(5, std::nullopt, std::nullopt, {0x0a000001}), true, {}, true, ""},
  };
  for (Case& c : cases) {
    ozn::testing::LogCapture log;
    FibMap map = Map({c.fib});
    fibs_.ProcessFibUpdate(map, c.add, batch_);
    std::vector<uint16_t> types;
    for (const Bytes& r : Taken(batch_)) types.push_back(Type(r));
    EXPECT_EQ(types, c.records) << c.what;
    EXPECT_EQ(map.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos) << c.what;
  }
}

// One store batch in the dispatcher's order: whole deletes, whole adds,
// then the next-hop changes, which take router and prefix from the table.
TEST_F(GnrFibChangesTest, NextHopChangesComeAfterTheWholeFibsAndPruneWhatIsAddedAgain) {
  // The next-hop changes below carry only a fib id, so these rows must be in the table first. Fib
  // 8 is not stored, and its router therefore cannot be found.
  StoreFib(store_, Fib(1, kRouter, Prefix4(0x0a010000, 16), {0x0a000001, 0x0a000002}));
  StoreFib(store_, Fib(2, kRouter, Prefix4(0x0a020000, 16), {0x0a000001}));
  StoreFib(store_, Fib(3, kRouter, Prefix4(0x0a030000, 16), {0x0a000005}));
  ozn::testing::LogCapture log;
  // Fib 9 goes; fib 1 swaps 10.0.0.1 for itself and 10.0.0.3; fib 2 loses
  // its next hop; fib 3 is new to this batch; fib 8 is unknown.
  FibMap deleted = Map({Fib(9, kRouter, Prefix4(0x0a090000, 16)), Fib(1, std::nullopt, std::nullopt, {0x0a000001}),
                        Fib(2, std::nullopt, std::nullopt, {0x0a000001})});
  FibMap added = Map({Fib(3, kRouter, Prefix4(0x0a030000, 16), {0x0a000005}),
                      Fib(1, std::nullopt, std::nullopt, {0x0a000001, 0x0a000003}),
                      Fib(8, std::nullopt, std::nullopt, {0x0a000001})});
  fibs_.ProcessFibUpdate(deleted, false, batch_);
  fibs_.ProcessFibUpdate(added, true, batch_);
  // The two calls above have taken fib 9 out of `deleted` and fib 3 out of `added`. What is left
  // for this step is fibs 1 and 2 in `deleted`, and fibs 1 and 8 in `added`.
  fibs_.ProcessFibNextHopUpdate(added, deleted, batch_);
  const std::vector<Bytes> records = Taken(batch_);
  ASSERT_EQ(records.size(), 4u);
  // (type, removed routes or added next hops, added routes or removed next hops, destination's second byte)
  auto summary = [](const Bytes& r) {
    const bool route = Type(r) == GNR_REC_ROUTE_UPDATE;
    // A route record has its removed count in bytes 8 and 9 and its added count in bytes 10 and
    // 11. The destination starts at byte 16 in a delete and at byte 19 in an add, so the second
    // octet is at 17 or 20. In a next-hop record the counts are single bytes at 16 and 17 and the
    // destination starts at 20.
    const bool del = route && r[9] == 1;
    return std::vector<int>{Type(r), route ? r[9] : r[16], route ? r[11] : r[17], route ? r[del ? 17 : 20] : r[21]};
  };
  EXPECT_EQ(summary(records[0]), (std::vector<int>{GNR_REC_ROUTE_UPDATE, 1, 0, 9}));
  EXPECT_EQ(summary(records[1]), (std::vector<int>{GNR_REC_ROUTE_UPDATE, 0, 1, 3}));
  EXPECT_EQ(summary(records[2]), (std::vector<int>{GNR_REC_ROUTE_NH_UPDATE, 2, 0, 1})) << "10.0.0.1 pruned";
  EXPECT_EQ(summary(records[3]), (std::vector<int>{GNR_REC_ROUTE_NH_UPDATE, 0, 1, 2}));
  EXPECT_EQ(added.size(), 1u) << "the unknown fib stays";
  const std::string text = log.Stop();
  for (const char* line :
       {"l3: Prune fib next hop, deleted next hop added, fib 00000000-0000-00f0-0000-000000000001, del ip { ipv4: ",
        "l3: Prune fib next hop, delete next hop pruned, fib 00000000-0000-00f0-0000-000000000001",
        "l3: fib 00000000-0000-00f0-0000-000000000002 nh update (gnr 77)",
        "l3: LR ID not found for fib ID 00000000-0000-00f0-0000-000000000008",
        "errorCode=\"LCP00029\"] l3: gnr ID not found for add fib nh 00000000-0000-00f0-0000-000000000008"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(GnrFibChangesTest, PruningKeepsTheFirstOfRepeatedRemovalsAndOnlyComparesAddresses) {
  v3::FibMsg added = Fib(1, std::nullopt, std::nullopt, {0x0a000002});
  // This makes the added next hop differ from the removed one in everything but the address, so
  // comparing whole messages would find no match.
  added.mutable_nh(0)->set_blackhole(true);
  v3::FibMsg deleted = Fib(1, std::nullopt, std::nullopt, {0x0a000003, 0x0a000002, 0x0a000003});
  fibs_.PruneFibNextHops(added, deleted);
  // Of the removals .3, .2 and .3, the .2 goes because it is being added, and the second .3
  // because it repeats the first.
  ASSERT_EQ(deleted.nh_size(), 1);
  EXPECT_EQ(deleted.nh(0).ip().ipv4(), 0x0a000003u);
  v3::FibMsg untouched = Fib(1, std::nullopt, std::nullopt, {0x0a000003, 0x0a000004});
  fibs_.PruneFibNextHops(added, untouched);
  EXPECT_EQ(untouched.nh_size(), 2);
}

TEST_F(GnrFibChangesTest, ARoutersFibsAgainByFamilyAndInItsFullSync) {
  StoreFib(store_, Fib(1, kRouter, Prefix4(0x0a010000, 16), {0x0a000001}));
  StoreFib(store_, Fib(2, kRouter, Prefix6(0x20, 8)));
  StoreFib(store_, Fib(3, kRouter, std::nullopt));
  // This fib belongs to the other router and must not turn up in any of the results below.
  StoreFib(store_, Fib(4, kBareRouter, Prefix4(0x0a040000, 16)));
  auto families = [&](uint32_t mask) {
    ozn::testing::LogCapture log;
    // The fib without a prefix has no family to test against the mask, so its error line is
    // expected for each of the three masks.
    fibs_.AddFibsOfRouter(kRouter, kGnrId, mask, batch_);
    EXPECT_NE(log.Stop().find("errorCode=\"LCP00029\"] l3: IP prefix not found when add fib "
                              "00000000-0000-00f0-0000-000000000003"),
              std::string::npos);
    std::vector<int> out;
    // Byte 14 of a route add is the address family of its destination.
    for (const Bytes& r : Taken(batch_)) out.push_back(r[14]);
    return out;
  };
  EXPECT_EQ(families(GNR_FIB_IPV4), std::vector<int>{GNR_AF_IPV4});
  EXPECT_EQ(families(GNR_FIB_IPV6), std::vector<int>{GNR_AF_IPV6});
  EXPECT_EQ(families(GNR_FIB_BOTH), (std::vector<int>{GNR_AF_IPV4, GNR_AF_IPV6}));

  fibs_.FullSyncFib(kRouter, kGnrId);
  ASSERT_EQ(host_.sent.size(), 3u);
  EXPECT_EQ(host_.sent[0], Hex("0006 000e 0006 000a 0000004d 01 01")) << "a soft flush of the router's routes";
  EXPECT_EQ(Type(host_.sent[1]), GNR_MSG_UPDATE);
  // The UPDATE is 140 bytes long: a 4-byte header, 27 bytes for the IPv4 route plus 70 for its one
  // next hop, and 39 for the IPv6 route without next hops, whose address is 12 bytes longer. The
  // fib without a prefix adds nothing.
  EXPECT_EQ(Gnl2Peer::Get16(host_.sent[1].data() + 2), 4 + (27 + 70) + 39);
  // The end is marked by a route record whose removed and added counts are both zero.
  EXPECT_EQ(host_.sent[2], Hex("0004 0010 0005 000c 0000004d 0000 0000")) << "the end of the route full sync";
  host_.sent.clear();
  // This router was never stored. The flush and the end are still sent, since the kernel id comes
  // from the caller and not from the table.
  fibs_.FullSyncFib(Uuid(0xaa, 3), 78);
  EXPECT_EQ(host_.sent.size(), 2u) << "no fibs, no UPDATE between flush and end";
}

TEST_F(GnrFibChangesTest, AddressChangesOfARouterPortAgainstWhatWasSent) {
  const std::string v6a = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  const std::string v6b = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x02";
  // Every address gets a subnet of its own, with length 24 for IPv4 and 64 for IPv6, so the cases
  // differ in addresses alone.
  auto port = [&](const std::vector<uint32_t>& ipv4, const std::vector<std::string>& ipv6) {
    v3::LogRouterPortConfigMsg p;
    *p.mutable_id() = kPort;
    for (uint32_t a : ipv4) {
      auto* s = p.add_subnet();
      s->add_ipv4(a);
      s->set_prefix_length(24);
    }
    for (const std::string& a : ipv6) {
      auto* s = p.add_subnet();
      s->add_ipv6(a);
      s->set_prefix_length(64);
    }
    return p;
  };
  EXPECT_EQ(fibs_.GetRouterPortAddressChange(port({0x0a000001}, {})), std::make_pair(false, false))
      << "a port never sent";
  // The app's own collector fills the state, so the comparison runs against the form the app
  // keeps. Indexing the map creates the port's entry, which ends the "never sent" situation
  // checked above.
  L3App::CollectRouterPortSubnets(port({0x0a000001}, {v6a}), host_.states[kPort.SerializeAsString()]);
  struct Case {
    const char* what;
    v3::LogRouterPortConfigMsg now;
    std::pair<bool, bool> changed;
  } cases[] = {
      {"the same", port({0x0a000001}, {v6a}), {false, false}},
      {"an IPv4 address beside", port({0x0a000001, 0x0a000101}, {v6a}), {false, false}},
      {"the IPv4 address replaced", port({0x0a000101}, {v6a}), {true, false}},
      {"the IPv6 address replaced", port({0x0a000001}, {v6b}), {false, true}},
      {"everything gone", port({}, {}), {true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(fibs_.GetRouterPortAddressChange(c.now), c.changed) << c.what;
}

}  // namespace
}  // namespace CfgAgent
