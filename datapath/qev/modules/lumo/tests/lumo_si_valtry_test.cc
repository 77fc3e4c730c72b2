// The chain table that travels with a migrating VM: the blob's bytes, the
// merge into the new host's table, hostile blobs refused whole, and a
// service-insertion filter moved to a new port whose traffic then takes the
// chain it took before.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_si_class.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_fixture.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_log.h"
#include "lumo_si_valtry.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo::testing {
namespace {

Bytes SaveBlob() {
  Bytes b(LUMOSIGetSaveLen());
  uint64_t written = 0;
  EXPECT_EQ(LUMOSIMigrationSaveTlv(b.data(), b.size(), &written), HXK_OK);
  EXPECT_EQ(written, b.size());
  return b;
}

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
uint16_t U16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void DeleteChain(const char* text) {
  uint8_t u[kSiUuidLen];
  Uuid(text, u);
  ASSERT_EQ(LUMOSIDoDeleteChain(u, 1), HXK_OK);
}

using LumoSiValtryTest = LumoSiStartedTest;

TEST_F(LumoSiValtryTest, AnEmptyTableSavesOneEmptyChainTlv) {
  hxk::Host::Scope scope(host());
  EXPECT_EQ(LUMOSIGetSaveLen(), 20u);
  const Bytes expect = {0xED, 0xF1, 0xD1, 0x11, 0x60, 0, 0, 0, 10, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(SaveBlob(), expect);
  Bytes small(19);
  uint64_t written = 7;
  EXPECT_EQ(LUMOSIMigrationSaveTlv(small.data(), small.size(), &written), HXK_OK);
  EXPECT_EQ(written, 0u) << "too small a buffer: nothing written";
  EXPECT_EQ(small, Bytes(19));
}

// Two chains, one with no paths and one with redirect paths, saved record by
// record; restored into an emptied table with copy paths, once each.
TEST_F(LumoSiValtryTest, ChainsSaveAndRestoreFieldByField) {
  hxk::Host::Scope scope(host());
  SIChainRequest a = Chain(kUuidA, Path(0x10203, 40, 0x2ff, M(1)), Path(0x0A0B0C, 3, 5, M(2)), 2);
  a.fwd.copyRedirect = a.rev.copyRedirect = 1;
  SIChainRequest b = Chain(kUuidB, Path(kSiNoPath, 0, 0, {}), Path(kSiNoPath, 0, 0, {}), 1);
  b.fwd.valid = b.rev.valid = 0;
  ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&b), HXK_OK);
  ASSERT_EQ(LookupChain(kUuidA).fwdRedirect, 1);
  const Bytes blob = SaveBlob();
  ASSERT_EQ(blob.size(), 120u);
  EXPECT_EQ(U16(blob, 12), 1);
  EXPECT_EQ(U16(blob, 14), 104);
  EXPECT_EQ(U32(blob, 16), 2u);
  uint8_t ua[kSiUuidLen], ub[kSiUuidLen];
  Uuid(kUuidA, ua);
  Uuid(kUuidB, ub);
  // Buckets in index order: find which record is which.
  const size_t ra = memcmp(&blob[20 + 28], ua, 16) == 0 ? 20 : 70, rb = ra == 20 ? 70 : 20;
  ASSERT_EQ(memcmp(&blob[rb + 28], ub, 16), 0);
  SIChainTlvRecord r;
  memcpy(&r, &blob[ra], sizeof r);
  EXPECT_EQ(r.fwdSpi, LUMOSIByteswapConvert(0x10203)) << "as the table holds it";
  EXPECT_EQ(r.fwdSi, 40);
  EXPECT_EQ(r.fwdScid, 0x2ff);
  EXPECT_EQ(r.revScid, 5);
  EXPECT_EQ(memcmp(r.fwdMac, M(1).b, 6), 0);
  EXPECT_EQ(memcmp(r.revMac, M(2).b, 6), 0);
  EXPECT_EQ(r.failurePolicy, 2);
  EXPECT_EQ(r.fwdValid, 1);
  for (size_t z : {26, 27, 47, 48, 49}) EXPECT_EQ(blob[ra + z], 0) << z;
  memcpy(&r, &blob[rb], sizeof r);
  EXPECT_EQ(r.fwdSpi, kSiNoPath);
  EXPECT_EQ(r.revSpi, kSiNoPath);

  DeleteChain(kUuidA);
  DeleteChain(kUuidB);
  ASSERT_EQ(LUMOSIGetServiceHashTblSize(), 0u);
  for (int pass = 0; pass < 2; ++pass) {
    const size_t before = LogCount("POLICY UUID already exists");
    ASSERT_EQ(LUMOSIValtryRestore(blob.data(), blob.size(), kSiValtryElapsedMs), HXK_OK);
    EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 2u);
    EXPECT_EQ(LogCount("POLICY UUID already exists") - before, pass == 0 ? 0u : 2u);
  }
  SIChainLookupResult got = LookupChain(kUuidA);
  EXPECT_EQ(got.status, kSiChainPath);
  EXPECT_EQ(got.fwdSpi, LUMOSIByteswapConvert(0x10203));
  EXPECT_EQ(got.fwdScid, 0x2ff);
  EXPECT_EQ(got.revSi, 3);
  EXPECT_EQ(got.failurePolicy, 2);
  EXPECT_EQ(got.fwdRedirect, 0) << "restored chains copy";
  EXPECT_EQ(got.revRedirect, 0);
  EXPECT_EQ(LookupChain(kUuidB).status, kSiChainNoPathDrop);
  EXPECT_EQ(SaveBlob(), blob) << "the restored table saves the same bytes";
}

// A chain at the destination wins over the saved one of the same UUID.
TEST_F(LumoSiValtryTest, ChainsAlreadyHeldAreKept) {
  hxk::Host::Scope scope(host());
  SIChainRequest a = Chain(kUuidA, Path(1, 9, 0, M(1)), Path(2, 9, 0, M(2)), 1);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  const Bytes blob = SaveBlob();
  SIChainRequest local = Chain(kUuidA, Path(5, 7, 0, M(5)), Path(6, 7, 0, M(6)), 2);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&local), HXK_OK);
  ASSERT_EQ(LUMOSIValtryRestore(blob.data(), blob.size(), kSiValtryElapsedMs), HXK_OK);
  EXPECT_EQ(LookupChain(kUuidA).fwdSi, 7);
}

// A table past what one TLV's 16-bit length holds is saved as several TLVs,
// and every chain comes back.
TEST_F(LumoSiValtryTest, MoreChainsThanOneTlvHoldsSplitIntoSeveral) {
  hxk::Host::Scope scope(host());
  constexpr uint32_t kChains = kSiChainsPerTlv + 2;
  std::vector<std::string> uuids;
  for (uint32_t i = 0; i < kChains; ++i) {
    char t[kSiUuidTextLen];
    hxk_Snprintf(t, sizeof t, "%08x-0000-0000-0000-000000000000", i);
    uuids.emplace_back(t);
    SIChainRequest r = Chain(t, Path(i + 1, 5, 0, M(1)), Path(i + 1, 4, 0, M(2)), 1);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&r), HXK_OK);
  }
  const Bytes blob = SaveBlob();
  ASSERT_EQ(blob.size(), 12u + 2 * 8 + 50u * kChains);
  EXPECT_EQ(U16(blob, 14), 4 + 50 * kSiChainsPerTlv);
  EXPECT_EQ(U32(blob, 16), kSiChainsPerTlv);
  const size_t second = 12 + 8 + 50 * kSiChainsPerTlv;
  EXPECT_EQ(U16(blob, second), 1);
  EXPECT_EQ(U16(blob, second + 2), 4 + 50 * 2);
  EXPECT_EQ(U32(blob, second + 4), 2u);
  for (const std::string& u : uuids) DeleteChain(u.c_str());
  ASSERT_EQ(LUMOSIValtryRestore(blob.data(), blob.size(), kSiValtryElapsedMs), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), kChains);
  EXPECT_EQ(LookupChain(uuids.back().c_str()).fwdSpi, LUMOSIByteswapConvert(kChains));
}

// One chain TLV of a record, then whatever the case appends or changes.
Bytes OneChainBlob() {
  Bytes b = {0xED, 0xF1, 0xD1, 0x11, 0x60, 0, 0, 0, 10, 0, 0, 0, 1, 0, 54, 0, 1, 0, 0, 0};
  SIChainTlvRecord r{};
  r.fwdSpi = r.revSpi = 0x030201;
  r.fwdSi = r.revSi = 9;
  uint8_t u[kSiUuidLen];
  Uuid(kUuidC, u);
  memcpy(r.uuid, u, 16);
  r.failurePolicy = 1;
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  b.insert(b.end(), p, p + sizeof r);
  return b;
}

TEST_F(LumoSiValtryTest, HostileBlobsChangeNothing) {
  hxk::Host::Scope scope(host());
  SIChainRequest a = Chain(kUuidA, Path(1, 9, 0, M(1)), Path(2, 9, 0, M(2)), 1);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  const Bytes good = OneChainBlob();
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> set, Bytes tail = {}) {
    Bytes b = good;
    for (auto [at, v] : set) b[at] = v;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes blob;
    HXK_ReturnStatus st;
    uint64_t chains;  // in the table afterwards
    const char* logged;
  } cases[] = {
      {"as saved", good, HXK_OK, 2, nullptr},
      {"shorter than its header", Bytes(good.begin(), good.begin() + 11), HXK_OK, 1, nullptr},
      {"version 1", with({{8, 1}}), HXK_OK, 1, "wrong version for valtry received"},
      {"version 11", with({{8, 11}}), HXK_OK, 1, "Invalid version: 0xb"},
      {"another magic", with({{0, 0xEE}}), HXK_OK, 1, nullptr},
      {"TLV length past the end", with({{14, 55}}), HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"TLV length 0xffff", with({{14, 0xff}, {15, 0xff}}), HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"a good TLV, then one cut short", with({}, {7, 0, 20, 0, 1}), HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"count 2 over one record", with({{16, 2}}), HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"count 0xffffffff over one record", with({{16, 0xff}, {17, 0xff}, {18, 0xff}, {19, 0xff}}), HXK_BAD_PARAM, 1,
       "TLVs do not fit"},
      {"a record and a byte", with({{14, 55}}, {0}), HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"chain TLV too short for its count", Bytes{0xED, 0xF1, 0xD1, 0x11, 0x60, 0, 0, 0, 10, 0, 0, 0, 1, 0, 3, 0, 1, 0, 0},
       HXK_BAD_PARAM, 1, "TLVs do not fit"},
      {"unknown type 7 skipped", with({{12, 7}}), HXK_OK, 1, "Unknown Tlv of type: 0x7"},
      {"proxy TLV skipped", with({{12, 2}}), HXK_OK, 1, nullptr},
      {"static proxy TLV skipped", with({{12, 3}}), HXK_OK, 1, nullptr},
      {"three stray bytes at the end", with({}, {1, 2, 3}), HXK_OK, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.logged ? LogCount(c.logged) : 0;
    EXPECT_EQ(LUMOSIValtryRestore(c.blob.data(), c.blob.size(), kSiValtryElapsedMs), c.st);
    EXPECT_EQ(LUMOSIGetServiceHashTblSize(), c.chains);
    if (c.logged) {
      EXPECT_EQ(LogCount(c.logged), before + 1);
    }
    EXPECT_EQ(LookupChain(kUuidA).fwdSi, 9) << "the table's own chain untouched";
    if (c.chains == 2) DeleteChain(kUuidC);
  }
  EXPECT_EQ(LUMOSIValtryRestore(nullptr, 40, kSiValtryElapsedMs), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 1u);
}


// Service-insertion filters of two ports of a switch, the way a VM moves:
// the old port's filter saves through the platform, the new port's filter
// takes the blob, and connections made before go on redirected.
class LumoSiFilterMoveTest : public LumoSiStartedTest {
 protected:
  void SetUp() override {
    LumoSiStartedTest::SetUp();
    hxk::Host::Scope scope(host());
    ASSERT_EQ(SpfStandInRegister(), HXK_OK);
    hxk::net::PortsetOptions ps;
    ps.name = "si-vs";
    ps.gnsId = "si-ds";
    set_ = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
      host().drainEvents();
      SpfStandInDeregister();
    }
    LumoSiStartedTest::TearDown();
  }
  hxk_PortID Connect(const std::string& name) {
    hxk::net::PortOptions o{name, false, nullptr, 0, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc", 1};
    o.gnsPortId = "lsp-" + name;
    o.mac = {0x02, 0x47, 0x56, 0x4d, 0, 1};
    std::string vif = "vif-" + name;
    o.gnsData.push_back(
        {"com.talvor.port.extraConfig.vnic.external.id", std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
    o.pktfil.push_back({kLumoAgentServiceInsertion, 0, 0});
    return hxk::net::Switch::Get().ConnectPort(set_, std::move(o));
  }
  static pf_filter_glue* Glue(const std::string& port) {
    LumoPktfilFilter* f = LUMOPktfilFindFilterByName((port + "." + kLumoAgentServiceInsertion).c_str());
    if (!f) return nullptr;
    LUMOPktfilReleaseFilter(f);
    return static_cast<pf_filter_glue*>(f->engine);
  }
  // A PBR rule for TCP onto chain A.
  static void Redirect(pf_filter_glue* g) {
    uint8_t u[kSiUuidLen];
    Uuid(kUuidA, u);
    pf_rule pbr = MakeRule({.id = 1, .action = PF_PBR, .proto = 6, .keep_state = 1, .quick = 1});
    memcpy(&pbr.pbr_param, u, 8);
    memcpy(&pbr.pbr_param2, u + 8, 8);
    ASSERT_EQ(CommitRules(PFKif(g), {pbr}), 0);
  }
  // Next hop and NSH of one frame through the filter's classifier (empty:
  // none, or dropped when *kept comes back false).
  static Bytes Classify(pf_filter_glue* g, hxk_PortID port, const Bytes& frame, bool* kept = nullptr) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame));
    LUMOPelixClassifierClassify(port, g->pelix->port, &list, kSiDirFromGuest);
    Bytes out;
    hxk_Pkt* p = hxk_PktListPopFirstPkt(&list);
    if (kept) *kept = p != nullptr;
    if (p) {
      uint8_t *hop, *nsh, len;
      if (SPF_PelixPktAttrGetRef(p, &hop, &nsh, &len) == HXK_OK) {
        out.assign(hop, hop + 6);
        out.insert(out.end(), nsh, nsh + len);
      }
      hxk_PktRelease(p);
    }
    hxk_PktListReleaseAllPkts(&list);
    return out;
  }
  hxk_Portset* set_ = nullptr;
};

Bytes Syn(uint16_t sport) { return TcpFrame({}, {.sport = sport, .flags = TH_SYN}); }

TEST_F(LumoSiFilterMoveTest, TheNewFilterTakesTheChainsAndTheSamePath) {
  hxk::Host::Scope scope(host());
  hxk_PortID from = Connect("vm1.eth0");
  pf_filter_glue* a = Glue("vm1.eth0");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->pelix, nullptr);
  Redirect(a);
  SIChainRequest chain = Chain(kUuidA, Path(0x10203, 40, 0, M(1)), Path(0x0A0B0C, 3, 5, M(2)), 1);
  ASSERT_EQ(LUMOSIAddChainSpiSi(&chain), HXK_OK);
  const Bytes before = Classify(a, from, Syn(40000));
  ASSERT_EQ(before.size(), 30u);
  // A second connection that has seen a programming on this host: its
  // count of programmings means nothing on the new one.
  const Bytes second = Classify(a, from, Syn(40002));
  ASSERT_EQ(second.size(), 30u);
  ASSERT_NE(Bytes(second.begin() + 26, second.end()), Bytes(before.begin() + 26, before.end()));
  Bytes other(second.begin() + 6, second.end());
  other[8] = kSiActionAllow;
  other[23] ^= 0x40;  // another flow's id
  LumoPelixProgramFlow(a->pelix->instance, other.data(), uint32_t(other.size()));
  ASSERT_EQ(Classify(a, from, TcpFrame({}, {.sport = 40002, .seq = 1001, .flags = TH_ACK})), second);

  Bytes blob;
  ASSERT_EQ(hxk::net::PktfilSaveFilterState(kLumoAgentServiceInsertion, from, &blob), HXK_OK);
  ASSERT_GE(blob.size(), 64u + 70u);
  LumoSavedStateHeader h;
  memcpy(&h, blob.data(), sizeof h);
  EXPECT_EQ(h.magic, kLumoSavedStateMagicServiceInsertion);
  EXPECT_EQ(h.siTableVersion, 1u);
  EXPECT_EQ(h.extraOffset, h.engineOffset + h.engineLength);
  ASSERT_EQ(h.extraLength, 70u);
  ASSERT_LE(h.extraOffset + h.extraLength, blob.size());
  EXPECT_EQ(Bytes(blob.begin() + long(h.extraOffset), blob.begin() + long(h.extraOffset + h.extraLength)), SaveBlob());

  // The new host has none of the chains yet. Its filter is made later: a
  // moved connection keeps its id, which a filter made in the same second
  // could hand out again.
  DeleteChain(kUuidA);
  ASSERT_EQ(siConfigured, 0u);
  host().advance(std::chrono::seconds(2));
  hxk_PortID to = Connect("vm2.eth0");
  pf_filter_glue* b = Glue("vm2.eth0");
  ASSERT_NE(b, nullptr);
  // A blob whose chain TLV is damaged is refused before anything is taken.
  Bytes bad = blob;
  bad[h.extraOffset + 14] = 0xff;
  EXPECT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentServiceInsertion, to, bad), HXK_FAILURE);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 0u);
  EXPECT_EQ(PFKif(b)->states, 0u) << "the engine's section not taken either";
  EXPECT_EQ(siConfigured, 0u);

  ASSERT_EQ(hxk::net::PktfilRestoreFilterState(kLumoAgentServiceInsertion, to, blob), HXK_OK);
  EXPECT_EQ(LUMOSIGetServiceHashTblSize(), 1u);
  EXPECT_EQ(siConfigured, 1u);
  EXPECT_EQ(PFKif(b)->states, 2u) << "the connections came along";
  // A connection made before the move goes on along its path, flow id and
  // all.
  EXPECT_EQ(Classify(b, to, TcpFrame({}, {.sport = 40000, .seq = 1001, .flags = TH_ACK})), before);
  // A service VM here asks to drop the other one: its next packet obeys.
  Bytes drop(second.begin() + 6, second.end());
  drop[8] = kSiActionDrop;
  LumoPelixProgramFlow(b->pelix->instance, drop.data(), uint32_t(drop.size()));
  bool kept = true;
  Classify(b, to, TcpFrame({}, {.sport = 40002, .seq = 1002, .flags = TH_ACK}), &kept);
  EXPECT_FALSE(kept) << "dropped";
  const Bytes after = Classify(b, to, Syn(40001));
  ASSERT_EQ(after.size(), 30u);
  // The same next hop and NSH; only the flow id is the new connection's.
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 26), Bytes(before.begin(), before.begin() + 26));
}

}  // namespace
}  // namespace lumo::testing
