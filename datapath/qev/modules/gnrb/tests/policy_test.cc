// Policy tables: entries by prefix with their actions, lookups, the mark
// and sweep of a prefix-list update, and the tables' lifetime by reference;
// a LIF's policy routes by device command, on a LIF made here.
#include <arpa/inet.h>

#include <vector>

#include "gnrb_dev_call.h"
#include "gnrb_request.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

uint32_t Ip(const char* s) { return inet_addr(s); }

class PolicyTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    table_ = GnrPolicyTableCreate(5, Name("pl-5").text);
    ASSERT_NE(table_, nullptr);
    GnrPolicyLockTableHash(1);
    GnrPolicyInsertTableHash(table_);
    GnrPolicyUnlockTableHash(1);
  }
  HXK_ReturnStatus Set(const char* prefix, uint32_t len, uint32_t action, uint32_t op = kPolicyOpAdd) {
    err_[0] = '\0';
    return GnrUpdatePolicy(op, Ip(prefix), GnrLenToMask(len), action, err_, &errLen_, table_);
  }
  // The action of the entry matched for addr at len; 0 for none.
  uint32_t ActionAt(const char* addr, uint32_t len = 32) {
    GnrPolicyEntry* e = GnrPolicyLookup(Ip(addr), len, table_);
    return e ? e->action : 0;
  }
  GnrPolicyTable* table_ = nullptr;
  char err_[GNR_ERROR_TEXT_LEN] = {};
  uint32_t errLen_ = 0;
};

TEST_F(PolicyTest, EntriesByPrefix) {
  ASSERT_EQ(Set("10.0.0.0", 8, kPolicyAllow), HXK_OK);
  ASSERT_EQ(Set("10.1.0.0", 24, kPolicyDeny), HXK_OK);
  ASSERT_EQ(Set("10.1.0.9", 32, kPolicyPassthrough), HXK_OK);
  EXPECT_EQ(GnrGetPolicyCount(table_), 3u);
  EXPECT_EQ(ActionAt("10.1.0.9"), kPolicyPassthrough);
  EXPECT_EQ(ActionAt("10.1.0.8"), kPolicyDeny);
  EXPECT_EQ(ActionAt("10.200.0.1"), kPolicyAllow);
  EXPECT_EQ(ActionAt("11.0.0.1"), 0u);
  // Another length finds only its own prefix.
  EXPECT_EQ(ActionAt("10.1.0.0", 24), kPolicyDeny);
  EXPECT_EQ(ActionAt("10.1.0.0", 16), 0u);
  // The same prefix again changes the action in place.
  ASSERT_EQ(Set("10.0.0.0", 8, kPolicyDeny), HXK_OK);
  EXPECT_EQ(ActionAt("10.200.0.1"), kPolicyDeny);
  EXPECT_EQ(GnrGetPolicyCount(table_), 3u);
  EXPECT_EQ(Set("12.0.0.0", 8, 0, kPolicyOpDelete), HXK_NOT_FOUND);
  EXPECT_EQ(std::string(err_, errLen_), "Unable to find appropriate policy entry");
  ASSERT_EQ(Set("10.1.0.9", 32, 0, kPolicyOpDelete), HXK_OK);
  EXPECT_EQ(ActionAt("10.1.0.9"), kPolicyDeny);
  GnrPolicyRecord rec{};
  ASSERT_EQ(GnrGetLookupPolicy(Ip("10.1.0.0"), GnrLenToMask(24), &rec, table_), HXK_OK);
  EXPECT_EQ(rec.prefix, Ip("10.1.0.0"));
  EXPECT_EQ(rec.mask, Ip("255.255.255.0"));
  EXPECT_EQ(rec.action, kPolicyDeny);
  EXPECT_GE(rec.lookups, 1u);
}

TEST_F(PolicyTest, PrefixListUpdateSweepsWhatIsLeftOut) {
  ASSERT_EQ(Set("10.0.0.0", 8, kPolicyAllow), HXK_OK);
  ASSERT_EQ(Set("20.0.0.0", 8, kPolicyAllow), HXK_OK);
  GnrWriteLock(table_->lock);
  GnrMarkDeletePolicy(table_);
  EXPECT_EQ(GnrUpdatePolicyLocked(kPolicyOpAdd, Ip("10.0.0.0"), 8, kPolicyDeny, table_), HXK_OK);
  EXPECT_EQ(GnrUpdatePolicyLocked(kPolicyOpAdd, Ip("30.0.0.0"), 8, kPolicyAllow, table_), HXK_OK);
  GnrDeleteMarkedPolicy(table_);
  GnrWriteUnlock(table_->lock);
  EXPECT_EQ(ActionAt("10.0.0.1"), kPolicyDeny);
  EXPECT_EQ(ActionAt("20.0.0.1"), 0u) << "left out of the list";
  EXPECT_EQ(ActionAt("30.0.0.1"), kPolicyAllow);
  auto dump = std::make_unique<GnrPolicyDump>();
  GnrGetPolicy(dump.get(), table_);
  EXPECT_EQ(dump->count, 2u);
  EXPECT_EQ(dump->rec[0].flags & kPolicyMarked, 0u);
}

TEST_F(PolicyTest, TablesLiveWhileReferenced) {
  ASSERT_EQ(Set("10.0.0.0", 8, kPolicyAllow), HXK_OK);
  GnrPolicyLockTableHash(0);
  EXPECT_EQ(GnrPolicyTableGetById(5), table_);
  EXPECT_EQ(GnrPolicyTableGetById(7), nullptr);
  GnrPolicyUnlockTableHash(0);
  GnrPolicyTableRef(table_);
  auto dump = std::make_unique<GnrPolicyTableDump>();
  GnrGetLookupPolicyTables(dump.get());
  ASSERT_EQ(dump->count, 1u);
  EXPECT_EQ(dump->rec[0].id, 5u);
  EXPECT_STREQ(dump->rec[0].name, "pl-5");
  EXPECT_EQ(dump->rec[0].refCount, 2u);
  // The last reference takes the table and its entries out of the hash.
  GnrPolicyLockTableHash(1);
  GnrPolicyTableUnref(table_);
  GnrPolicyTableUnref(table_);
  EXPECT_EQ(GnrPolicyTableGetById(5), nullptr);
  GnrPolicyUnlockTableHash(1);
}

TEST_F(PolicyTest, ReferencingInstancesRetireTheirLookups) {
  ASSERT_EQ(Create(3, "r3"), HXK_OK);
  GnrInstance* inst = Find(3);
  uint32_t gen = inst->routeGen.load();
  GnrPolicyUpdateGenNum(inst, nullptr);
  EXPECT_EQ(inst->routeGen.load(), gen) << "no LIF refers to a policy table";
  inst->policyLifCount = 1;
  GnrPolicyUpdateGenNum(inst, nullptr);
  EXPECT_EQ(inst->routeGen.load(), gen + 1);
  inst->policyLifCount = 0;
}

class LifPolicyTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    inst_ = Find(1);
    lif_ = AddLif(inst_, "lif-a", "10.1.1.0", 24);
    ASSERT_NE(lif_, nullptr);
  }
  HXK_ReturnStatus Refs(std::vector<uint32_t> ids, const char* lif = "lif-a") {
    std::vector<GnrPtRef> refs;
    for (uint32_t id : ids) refs.push_back(GnrPtRef{id, {2, 0, 0, 0, 0, 9}, {0, 0}, 3});
    return GnrLifPolicyTableRefUpdate(Name(lif).text, 1, static_cast<uint16_t>(refs.size()), refs.data());
  }
  HXK_ReturnStatus PolicyRoute(uint32_t op, const char* lif, const char* prefix, uint32_t len, const char* gw) {
    err_[0] = '\0';
    errLen_ = 0;
    return GnrUpdateLifPolicy(op, lif, kRtGateway, Ip(prefix), GnrLenToMask(len), Ip(gw), 1, nullptr, 0, err_,
                              &errLen_);
  }
  GnrInstance* inst_ = nullptr;
  GnrLif* lif_ = nullptr;
};

TEST_F(LifPolicyTest, ReferencesReplacedAsAWholeList) {
  EXPECT_EQ(Refs({5, 7}), HXK_NOT_FOUND) << "table 7 does not exist";
  EXPECT_EQ(table_->refCount.load(), 1u) << "the reference taken on 5 was dropped";
  EXPECT_EQ(inst_->policyLifCount, 0u);
  ASSERT_EQ(Refs({5}), HXK_OK);
  EXPECT_EQ(table_->refCount.load(), 2u);
  EXPECT_EQ(inst_->policyLifCount, 1u);
  EXPECT_EQ(Refs({5}, "no-such-lif"), HXK_NOT_FOUND);
  EXPECT_EQ(table_->refCount.load(), 2u);
  // The same list again replaces it: one reference still.
  ASSERT_EQ(Refs({5}), HXK_OK);
  EXPECT_EQ(table_->refCount.load(), 2u);
  ASSERT_EQ(Refs({}), HXK_OK);
  EXPECT_EQ(inst_->policyLifCount, 0u);
  EXPECT_EQ(table_->refCount.load(), 1u);
}

// Control-plane reference groups: only used entries of type-1 groups are
// references; a group that runs past the buffer changes nothing.
TEST_F(LifPolicyTest, ControlPlaneGroupsGiveTheUsedEntriesOfTheirType) {
  auto entry = [](uint32_t id, uint8_t used) {
    std::vector<uint8_t> e(21, 0);
    e[0] = static_cast<uint8_t>(id >> 24), e[1] = static_cast<uint8_t>(id >> 16);
    e[2] = static_cast<uint8_t>(id >> 8), e[3] = static_cast<uint8_t>(id);
    e[4] = used;
    e[5] = 0x02, e[10] = static_cast<uint8_t>(id);
    return e;
  };
  auto group = [](uint8_t type, std::vector<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> g{type, 0, static_cast<uint8_t>(entries.size())};
    for (auto& e : entries) g.insert(g.end(), e.begin(), e.end());
    return g;
  };
  std::vector<uint8_t> buf = group(1, {entry(5, 1), entry(6, 0)});
  std::vector<uint8_t> other = group(3, {entry(5, 1)});
  buf.insert(buf.end(), other.begin(), other.end());
  GnrPtRef refs[4];
  uint32_t n = 0;
  ASSERT_EQ(GnrParsePrefixListRefs(buf.data(), static_cast<uint32_t>(buf.size()), 2, refs, 4, &n), HXK_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(refs[0].tableId, 5u);
  EXPECT_EQ(refs[0].mac[5], 5);
  EXPECT_EQ(refs[0].kind, 1u);
  EXPECT_EQ(GnrParsePrefixListRefs(buf.data(), static_cast<uint32_t>(buf.size()), 3, refs, 4, &n), HXK_BAD_PARAM)
      << "a third group the buffer does not hold";
  EXPECT_EQ(GnrParsePrefixListRefs(buf.data(), 30, 1, refs, 4, &n), HXK_BAD_PARAM) << "entries cut short";
  ASSERT_EQ(GnrLifPrefixListRefUpdate(Name("lif-a").text, 1, buf.data(), static_cast<uint32_t>(buf.size()), 2), HXK_OK);
  EXPECT_EQ(table_->refCount.load(), 2u);
  EXPECT_EQ(GnrLifPrefixListRefUpdate(Name("lif-a").text, 1, buf.data(), 30, 1), HXK_BAD_PARAM);
  EXPECT_EQ(table_->refCount.load(), 2u) << "the LIF keeps its references";
  ASSERT_EQ(GnrLifPrefixListRefUpdate(Name("lif-a").text, 1, buf.data(), 0, 0), HXK_OK);
  EXPECT_EQ(table_->refCount.load(), 1u);
}

TEST_F(LifPolicyTest, PolicyRoutesAreTheLifsOwn) {
  EXPECT_EQ(PolicyRoute(kRouteOpDelete, "lif-a", "40.0.0.0", 8, "10.1.1.1"), HXK_NOT_FOUND) << "no table yet";
  ASSERT_EQ(PolicyRoute(kRouteOpAdd, "lif-a", "40.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(lif_->policyRouteCount, 1u);
  EXPECT_EQ(GnrRouteLookup(Ip("40.1.1.1"), 32, inst_->routeTable), nullptr) << "not in the instance's table";
  GnrRouteEntry* rt = GnrRouteLookup(Ip("40.1.1.1"), 32, lif_->policyRoutes);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(std::string(rt->slot[0].nh->lif->name), "lif-a") << "gateways resolve on the instance's subnets";
  EXPECT_EQ(PolicyRoute(kRouteOpAdd, "lif-a", "40.0.0.0", 8, "10.1.1.1"), HXK_EADDRINUSE);
  EXPECT_EQ(PolicyRoute(kRouteOpAdd, "lif-x", "40.0.0.0", 8, "10.1.1.1"), HXK_NOT_FOUND);
  EXPECT_EQ(std::string(err_, errLen_), "Cannot locate LIF lif-x");
  ASSERT_EQ(PolicyRoute(kRouteOpDelete, "lif-a", "40.0.0.0", 8, "10.1.1.1"), HXK_OK);
  EXPECT_EQ(lif_->policyRouteCount, 0u);
}

// A device command as the dispatcher runs it: its checks, then its handler.

// A request on the LIF's policy routes of the kind named.
Request LifPolicyReq(const std::string& inst, const std::string& lif, uint32_t kind = GNR_POLICY_KIND_LIF) {
  return Request(inst).Text(GNR_REQ_POLICY_LIF, lif).U32(GNR_REQ_POLICY_KIND, kind);
}

Request Route(Request r, const char* dest, uint32_t len, const char* gw, const std::string& nhLif = "",
              uint32_t flags = 0) {
  return r.U32(GNR_REQ_ROUTE_DEST, Ip(dest)).U32(GNR_REQ_ROUTE_MASK, GnrLenToMask(len))
      .U32(GNR_REQ_ROUTE_GATEWAY, Ip(gw)).U32(GNR_REQ_ROUTE_FLAGS, flags).Text(GNR_REQ_ROUTE_LIF, nhLif);
}


GnrRouteRecord RouteAt(const DevReply& r, size_t i) {
  GnrRouteRecord rec;
  std::memcpy(&rec, r.out.data() + i * sizeof rec, sizeof rec);
  return rec;
}

TEST_F(LifPolicyTest, PolicyRoutesByCommand) {
  ASSERT_NE(AddLif(inst_, "lif-b", "10.2.2.0", 24), nullptr);
  const uint32_t kTwo = 2 * sizeof(GnrRouteRecord);
  ASSERT_EQ(Command(137, Route(LifPolicyReq("r1", "lif-a"), "40.0.0.0", 8, "10.1.1.1")).status, HXK_OK);
  // No next-hop LIF named: a blackhole only when the flag asks for one.
  Request hole = Route(LifPolicyReq("r1", "lif-a"), "50.0.0.0", 8, "0.0.0.0", "", GNR_ROUTE_WANT_BLACKHOLE);
  ASSERT_EQ(Command(137, hole).status, HXK_OK);
  struct Refusal {
    const char* what;
    uint32_t cmd;
    Request req;
    HXK_ReturnStatus want;
    std::string text;
  } refusals[] = {
      {"another kind of policy", 137, Route(LifPolicyReq("r1", "lif-a", 3), "60.0.0.0", 8, "10.1.1.1"),
       HXK_BAD_PARAM, ""},
      {"no such instance", 137, Route(LifPolicyReq("nope", "lif-a"), "60.0.0.0", 8, "10.1.1.1"), HXK_NOT_FOUND,
       "Fail to find GNR instance by name nope"},
      {"no such LIF", 137, Route(LifPolicyReq("r1", "lif-x"), "60.0.0.0", 8, "10.1.1.1"), HXK_NOT_FOUND,
       "Cannot locate LIF lif-x"},
      {"a LIF name filling its field", 137,
       Route(LifPolicyReq("r1", std::string(GNR_NAME_LEN, 'l')), "60.0.0.0", 8, "10.1.1.1"), HXK_BAD_PARAM, ""},
      {"a next-hop LIF name filling its field", 137,
       Route(LifPolicyReq("r1", "lif-a"), "60.0.0.0", 8, "0.0.0.0", std::string(GNR_NAME_LEN, 'l')), HXK_BAD_PARAM,
       "Invalid gateway or lif"},
      {"the same prefix again", 137, Route(LifPolicyReq("r1", "lif-a"), "40.0.0.0", 8, "10.1.1.1"), HXK_EADDRINUSE,
       "Found existing entry 0x"},
      {"a delete from a LIF without policy routes", 138, Route(LifPolicyReq("r1", "lif-b"), "40.0.0.0", 8, "10.1.1.1"),
       HXK_NOT_FOUND, ""},
      {"a list of another kind", 136, LifPolicyReq("r1", "lif-a", 0), HXK_BAD_PARAM, ""},
      {"a list of no such LIF", 136, LifPolicyReq("r1", "lif-x"), HXK_NOT_FOUND, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    DevReply got = Command(r.cmd, r.req.bytes);
    EXPECT_EQ(got.status, r.want);
    EXPECT_EQ(got.text.rfind(r.text, 0), 0u) << got.text;
  }
  EXPECT_EQ(lif_->policyRouteCount, 2u) << "refusals change nothing";
  // The LIF's list: both routes, whole records only; the instance's own
  // list and the other LIF's stay apart.
  DevReply both = Command(136, LifPolicyReq("r1", "lif-a"), kTwo);
  ASSERT_EQ(both.status, HXK_OK);
  ASSERT_EQ(both.produced, kTwo);
  GnrRouteRecord gw = RouteAt(both, 0), black = RouteAt(both, 1);
  if (gw.prefix != Ip("40.0.0.0")) std::swap(gw, black);
  EXPECT_EQ(gw.prefix, Ip("40.0.0.0"));
  EXPECT_EQ(gw.hop[0].gateway, Ip("10.1.1.1"));
  EXPECT_EQ(gw.flags & (kRtGateway | kRtStatic), kRtGateway | kRtStatic);
  EXPECT_EQ(black.prefix, Ip("50.0.0.0"));
  EXPECT_EQ(black.flags & (kRtBlackhole | kRtStatic), kRtBlackhole | kRtStatic);
  EXPECT_STREQ(black.hop[0].lif, "Null");
  EXPECT_EQ(Command(136, LifPolicyReq("r1", "lif-a"), kTwo - 1).status, HXK_LIMIT_EXCEEDED);
  DevReply none = Command(136, LifPolicyReq("r1", "lif-b"), kTwo);
  EXPECT_EQ(none.status, HXK_OK);
  EXPECT_EQ(none.produced, 0u);
  DevReply instance = Command(35, Request("r1").U32(GNR_REQ_ROUTE_MASK, 0), 4 * sizeof(GnrRouteRecord));
  ASSERT_EQ(instance.status, HXK_OK);
  EXPECT_EQ(instance.produced, 2 * sizeof(GnrRouteRecord)) << "the two connected subnets only";
  // Deleting one: the other is still listed.
  ASSERT_EQ(Command(138, Route(LifPolicyReq("r1", "lif-a"), "40.0.0.0", 8, "10.1.1.1")).status, HXK_OK);
  DevReply left = Command(136, LifPolicyReq("r1", "lif-a"), kTwo);
  ASSERT_EQ(left.status, HXK_OK);
  ASSERT_EQ(left.produced, sizeof(GnrRouteRecord));
  EXPECT_EQ(RouteAt(left, 0).prefix, Ip("50.0.0.0"));
  EXPECT_EQ(lif_->policyRouteCount, 1u);
}

TEST_F(LifPolicyTest, InstanceGoingTakesReferencesAndPolicyRoutes) {
  ASSERT_EQ(Refs({5}), HXK_OK);
  ASSERT_EQ(PolicyRoute(kRouteOpAdd, "lif-a", "40.0.0.0", 8, "10.1.1.1"), HXK_OK);
  Destroy(1);
  EXPECT_EQ(table_->refCount.load(), 1u);
  // The heap is checked empty at the end.
}

}  // namespace
}  // namespace gnrbtest
