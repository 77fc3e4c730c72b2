// A filter's saved state moved to a fresh filter in every export version:
// a configured engine (rules, an address table, connections made by real
// packets, a gateway binding and an expected port, the default state
// action) is exported, imported elsewhere and exported again in the
// newest version; blobs that are short, of a version this engine does not
// speak, or whose entries and records claim more than they hold are
// refused and leave the filter as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo_pf/pf_export.h"
#include "lumo_pf/pf_fqdn.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_ioctl_alg.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kNewest = 1100;
constexpr uint32_t kUdpConnections = 3;
// The UDP ones and one TCP connection with context attributes.
constexpr uint32_t kConnections = kUdpConnections + 1;
constexpr uint16_t kFtpPort = 21;
constexpr uint32_t kFtp = 1;
constexpr uint16_t kExpectedPort = 40000;

uint32_t U32(const Bytes& b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
void Put32(Bytes& b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

struct Entry {
  uint32_t type, off, len, count;
};
std::vector<Entry> Entries(const Bytes& blob) {
  std::vector<Entry> out;
  uint32_t at = sizeof(pf_saved_hdr);
  for (uint32_t i = 0; i < U32(blob, 4) && at + 16 <= blob.size(); ++i) {
    out.push_back({U32(blob, at), at, U32(blob, at + 4), U32(blob, at + 8)});
    at += U32(blob, at + 4);
  }
  return out;
}

class SavedStateTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 7, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
    ASSERT_EQ(ReplaceTable(kif(), "blocked", {AddrRec("10.9.0.0/16"), AddrRec("10.8.1.1")}, "", PFR_TFLAG_PERSIST), 0);
    for (uint16_t i = 0; i < kUdpConnections; ++i) Send(UdpFrame(Ip{}, uint16_t(6000 + i), 53, {}), PF_OUT);
    Send(TcpFrame(Ip{}, Tcp{.sport = 40000}), PF_OUT);
    ASSERT_EQ(States(), kConnections);
    for (const Bytes& v : {number_, uuid_}) {
      ASSERT_EQ(SetStateAttr(kif(), TupleAttrRequest("10.0.0.1", 40000, "10.0.0.2", 80, v)), 0);
    }
    AddGateways(kif());
    uint32_t action[2] = {13, 0};
    ASSERT_EQ(Cmd(kif(), DIOCSETDEFAULTSTATEACTION, action, sizeof action), 0);
  }
  void TearDown() override {
    for (pf_filter_glue* g : others_) EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
    others_.clear();
    EngineFixture::TearDown();
  }

  static int Cmd(pfi_kif* k, uint32_t cmd, void* rec, size_t len) { return pfioctl_buf(k, cmd, rec, len, 2); }

  // An FTP binding on 10.0.0.2:21 and one expected data port.
  void AddGateways(pfi_kif* k) {
    Bytes algs(8 + 72, 0);
    Put32(algs, 0, 1);
    pf_addr a = Addr("10.0.0.2");
    memcpy(algs.data() + 8, &a, 16);
    uint16_t port = htons(kFtpPort);
    memcpy(algs.data() + 8 + 16, &port, 2);
    algs[8 + 18] = PF_AF_INET;
    algs[8 + 19] = PF_OUT;
    Put32(algs, 8 + 56, kFtp);
    ASSERT_EQ(Cmd(k, DIOCADDALGS, algs.data(), algs.size()), 0);
    Bytes ports(8 + 80, 0);
    Put32(ports, 0, 1);
    memcpy(ports.data() + 8, &a, 16);
    uint16_t data = htons(kExpectedPort);
    memcpy(ports.data() + 8 + 16, &data, 2);
    ports[8 + 18] = PF_AF_INET;
    ports[8 + 19] = 6;
    ports[8 + 20] = PF_IN;
    Put32(ports, 8 + 60, 30);
    Put32(ports, 8 + 68, kFtp);
    ASSERT_EQ(Cmd(k, DIOCADDALGPORTS, ports.data(), ports.size()), 0);
  }

  pf_filter_glue* Fresh() {
    pf_filter_glue* g = nullptr;
    // A VM of its own: gateway bindings are kept per VM.
    uint8_t vm[16] = {0x5a, uint8_t(others_.size() + 1)};
    EXPECT_EQ(PFRegisterFilter(&g, "nic-fresh", vm, 1), HXK_OK);
    others_.push_back(g);
    return g;
  }

  static void SetVersion(pf_filter_glue* g, uint32_t v) {
    ASSERT_EQ(Cmd(PFKif(g), DIOCSETEXPORTVER, &v, sizeof v), 0);
  }

  static Bytes Export(pf_filter_glue* g, uint32_t version) {
    SetVersion(g, version);
    uint32_t len = 0;
    EXPECT_EQ(PFGetSavedStateLen(g, &len), HXK_OK);
    EXPECT_GT(len, 0u);
    Bytes blob(len);
    EXPECT_EQ(PFExportState(g, blob.data(), &len), HXK_OK) << version;
    EXPECT_LE(len, blob.size());
    blob.resize(len);
    return blob;
  }

  static uint32_t AnchorRules(pfi_kif* k) {
    pf_ruleset* rs = pf_find_ruleset(k, kL3Anchor);
    if (!rs) return 0;
    uint32_t n = 0;
    for (pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first; r; r = pf_rulequeue::next(r)) ++n;
    return n;
  }

  // How many gateway bindings the filter has (the defaults and ours).
  static uint32_t Bindings(pfi_kif* k) {
    Bytes rec(8, 0);
    EXPECT_EQ(Cmd(k, DIOCGETALGS, rec.data(), rec.size()), 0);
    return U32(rec, 4);
  }

  static uint32_t DefaultAction(pfi_kif* k) {
    uint32_t a[2] = {};
    EXPECT_EQ(Cmd(k, DIOCGETDEFAULTSTATEACTION, a, sizeof a), 0);
    return a[0];
  }

  std::vector<pf_filter_glue*> others_;
  Bytes number_ = NumberValue(10, PFA_VALUE_UINT, 42);
  Bytes uuid_ = UuidValue(PFA_KEY_FQDN, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "db");
};

// Every version the engine speaks carries the configuration over; in the
// newest version the moved filter exports what the source did, except
// that its connections now hang off the default rule, and a further move
// changes nothing at all.
TEST_F(SavedStateTest, EveryVersionMovesTheFilter) {
  Bytes source = Export(glue_, kNewest);
  uint32_t bindings = Bindings(kif());
  for (uint32_t version : {5u, 6u, 500u, 1000u, 1100u}) {
    SCOPED_TRACE(version);
    Bytes blob = Export(glue_, version);
    ASSERT_EQ(U32(blob, 0), version);
    pf_filter_glue* dst = Fresh();
    ASSERT_EQ(PFImportState(dst, blob.data(), uint32_t(blob.size())), HXK_OK);
    pfi_kif* k = PFKif(dst);
    EXPECT_EQ(k->export_version, version);
    EXPECT_EQ(atomic_load(&k->states), kConnections);
    EXPECT_EQ(AnchorRules(k), 1u);
    EXPECT_EQ(DefaultAction(k), 13u);

    // Read back in the newest layout.
    Bytes moved = Export(dst, kNewest);
    pfr_table t = TableRec("blocked");
    pfioc_table io = TableIo(t, 24, 4);
    pfr_addr addrs[4] = {};
    ASSERT_EQ(TableCommand(k, DIOCRGETADDRS, &io, addrs), 0);
    EXPECT_EQ(io.pfrio_size, 2);
    EXPECT_EQ(Bindings(k), bindings);
    if (version >= 1000) {
      std::vector<Entry> a = Entries(source), b = Entries(moved);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].count, b[i].count) << a[i].type;
        if (a[i].type == 3) continue;
        if (a[i].type == 9) {
          EXPECT_EQ(a[i].count, 1u) << "the connection's attribute set";
        }
        EXPECT_EQ(Bytes(source.begin() + a[i].off, source.begin() + a[i].off + a[i].len),
                  Bytes(moved.begin() + b[i].off, moved.begin() + b[i].off + b[i].len))
            << "entry " << a[i].type;
      }
    }
    pf_filter_glue* again = Fresh();
    ASSERT_EQ(PFImportState(again, moved.data(), uint32_t(moved.size())), HXK_OK);
    EXPECT_EQ(Export(again, kNewest), moved);
  }
}

// The blob's sections fall at any byte: written into a buffer that starts
// at any byte, of exactly the blob's length, the export is the same bytes;
// a buffer too short for the last entry is refused for that entry alone
// (the sections before it, the domain names last, still fit, however
// their starts fall).
TEST_F(SavedStateTest, ExportIsTheSameAtAnyStartOfTheBuffer) {
  std::vector<uint8_t> map(sizeof(pfioc_domain_map) + sizeof(pfioc_domain_addr));
  auto* io = reinterpret_cast<pfioc_domain_map*>(map.data());
  io->count = 1;
  io->type = PFA_KEY_FQDN;
  io->kind = PFA_VALUE_UUID;
  io->value_len = uint32_t(uuid_.size());
  io->value = reinterpret_cast<uint64_t>(uuid_.data());
  pfioc_domain_addr a{};
  a.af = PF_AF_INET;
  a.ttl = 3600;
  a.addr = Addr("10.7.0.1");
  memcpy(map.data() + sizeof *io, &a, sizeof a);
  ASSERT_EQ(pfioctl_buf(kif(), DIOCADDDOMAIN2IPMAP, map.data(), map.size(), 2 | PF_IOCTL_KERNEL_ADDRS), 0);
  const Bytes want = Export(glue_, kNewest);
  const std::vector<Entry> entries = Entries(want);
  ASSERT_GE(entries.size(), 2u);
  ASSERT_EQ(entries.back().type, 7u) << "the settings come last";
  ASSERT_EQ(entries[entries.size() - 2].type, 8u);
  ASSERT_GT(entries[entries.size() - 2].len, sizeof(pf_saved_entry) + 8 + 16) << "a domain name's records";
  const uint32_t last = entries.back().len;
  std::vector<uint8_t> room(want.size() + 64);
  uint8_t* base = room.data() + (16 - reinterpret_cast<uintptr_t>(room.data()) % 16);
  for (uint32_t start = 0; start < 16; ++start) {
    SCOPED_TRACE(start);
    std::fill(room.begin(), room.end(), 0xa5);
    uint32_t len = uint32_t(want.size());
    ASSERT_EQ(PFExportState(glue_, base + start, &len), HXK_OK);
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(Bytes(base + start, base + start + len), want);
    for (uint32_t cut : {1u, last / 2, last - 1}) {
      len = uint32_t(want.size()) - cut;
      EXPECT_EQ(PFExportState(glue_, base + start, &len), HXK_LIMIT_EXCEEDED) << cut;
    }
  }
}

// Blobs refused before anything is applied.
TEST_F(SavedStateTest, ShortOrForeignBlobsChangeNothing) {
  Bytes good = Export(glue_, kNewest);
  struct Case {
    const char* what;
    Bytes blob;
    HXK_ReturnStatus want;
  } cases[] = {
      {"shorter than a version", Bytes{0x4c, 0x04}, HXK_LIMIT_EXCEEDED},
      {"an unknown version", [&] {
         Bytes b = good;
         Put32(b, 0, 7);
         return b;
       }(), HXK_LIMIT_EXCEEDED},
      {"a foreign magic in place of the version", [&] {
         Bytes b = good;
         Put32(b, 0, 0x5354464c);
         return b;
       }(), HXK_LIMIT_EXCEEDED},
      {"cut inside its first entry", Bytes(good.begin(), good.begin() + 24), HXK_FAILURE},
      {"a fixed-record header cut short", [&] {
         Bytes b(40, 0);
         Put32(b, 0, 500);
         return b;
       }(), HXK_LIMIT_EXCEEDED},
      {"fixed-record sections larger than the blob", [&] {
         Bytes b(48, 0);
         Put32(b, 0, 500);
         const uint16_t sizes[] = {108, 1024, 472, 72, 80, 1672};
         memcpy(b.data() + 32, sizes, sizeof sizes);
         Put32(b, 4, 1u << 20);
         return b;
       }(), HXK_LIMIT_EXCEEDED},
  };
  for (const Case& c : cases) {
    pf_filter_glue* dst = Fresh();
    EXPECT_EQ(PFImportState(dst, c.blob.data(), uint32_t(c.blob.size())), c.want) << c.what;
    EXPECT_EQ(atomic_load(&PFKif(dst)->states), 0u) << c.what;
    EXPECT_EQ(AnchorRules(PFKif(dst)), 0u) << c.what;
  }
  uint32_t len = 15;
  Bytes small(15);
  SetVersion(glue_, kNewest);
  EXPECT_EQ(PFExportState(glue_, small.data(), &len), HXK_LIMIT_EXCEEDED);
  SetVersion(glue_, 500);
  len = 40;
  EXPECT_EQ(PFExportState(glue_, small.data(), &len), HXK_LIMIT_EXCEEDED);
}

// Entries and records whose lengths disagree with what holds them stop
// the import at that entry with 0xbad0001; nothing is read past the blob.
TEST_F(SavedStateTest, BadEntriesAndRecordsAreRefused) {
  Bytes good = Export(glue_, kNewest);
  std::vector<Entry> e = Entries(good);
  auto find = [&](uint32_t type) {
    for (const Entry& x : e) {
      if (x.type == type) return x;
    }
    ADD_FAILURE() << "no entry " << type;
    return Entry{};
  };
  Entry states = find(3), rules = find(2);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
  } cases[] = {
      {"entry shorter than its header", [&](Bytes& b) { Put32(b, 16 + 4, 8); }},
      {"entry longer than the blob", [&](Bytes& b) { Put32(b, 16 + 4, uint32_t(b.size())); }},
      {"section length not the entry's", [&](Bytes& b) { Put32(b, states.off + 16 + 4, states.len - 17); }},
      {"connection record past its section",
       [&](Bytes& b) { Put32(b, states.off + 16 + 8, states.len); }},
      {"more connections than records",
       [&](Bytes& b) { Put32(b, states.off + 16, kConnections + 1); }},
      {"ruleset record past its section", [&](Bytes& b) { Put32(b, rules.off + 16 + 8, rules.len); }},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    c.edit(blob);
    pf_filter_glue* dst = Fresh();
    EXPECT_EQ(PFImportState(dst, blob.data(), uint32_t(blob.size())), HXK_FAILURE) << c.what;
  }
  EXPECT_GE(LogCount("ImportStateTLV inconsistent states entry"), 1u);
  EXPECT_GE(LogCount("IMPORTTLVSTATES failed: 22"), 1u);
  // An entry type from a newer exporter is passed over.
  Bytes newer = good;
  Put32(newer, e[0].off, 14);
  pf_filter_glue* dst = Fresh();
  EXPECT_EQ(PFImportState(dst, newer.data(), uint32_t(newer.size())), HXK_OK);
  EXPECT_EQ(atomic_load(&PFKif(dst)->states), kConnections);
}

// A version-500 NAT rule carries its first pool address behind its record;
// the import stages it in the pool buffer before the rule is added, as the
// element-format import does.  The record is spliced into this engine's
// own export, which writes filter rules only; this engine's rule command
// refuses translation rules, which rolls their ruleset back.
TEST_F(SavedStateTest, Version500TranslationRuleBringsItsPoolAddress) {
  constexpr size_t kHead = 48, kRulesHead = 16, kRulesetHead = 152, kRecord = 1024;
  Bytes blob = Export(glue_, 500);
  size_t sec = kHead + U32(blob, 4);
  size_t at = sec + kRulesHead, rs = 0;
  for (uint32_t i = 0; i < U32(blob, sec + 8); ++i, at += U32(blob, at + 20)) {
    if (std::string(reinterpret_cast<const char*>(blob.data() + at + 24)) == kL3Anchor) rs = at;
  }
  ASSERT_NE(rs, 0u);
  pfioc_rule pr{};
  pr.rule = MakeRule({.id = 30, .action = PF_NAT, .dir = PF_OUT, .proto = 17});
  Bytes nat(kRecord, 0);
  ASSERT_EQ(pf_rule_to_version(500, &pr, nat.data()), 0);
  size_t after = rs + kRulesetHead + (U32(blob, rs) + U32(blob, rs + 4)) * kRecord;
  blob.insert(blob.begin() + long(after), nat.begin(), nat.end());
  Put32(blob, rs + 8, 1);
  Put32(blob, rs + 20, U32(blob, rs + 20) + kRecord);
  Put32(blob, sec, U32(blob, sec) + kRecord);
  Put32(blob, 8, U32(blob, 8) + kRecord);

  struct Case {
    const char* what;
    uint8_t type;  // 0: no pool address
    size_t pool_refused, rule_refused;
  } cases[] = {
      {"no pool address", 0, 0, 1},
      {"an address", PF_ADDR_ADDRMASK, 0, 1},
      {"an interface address the pool command refuses", PF_ADDR_DYNIFTL, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pf_pooladdr pa{};
    if (c.type) {
      pa.addr.type = c.type;
      pa.addr.v.a.addr = Addr("203.0.113.9");
      memset(&pa.addr.v.a.mask, 0xff, 4);
    }
    memcpy(blob.data() + after + PF_RULE_V500_POOL, &pa, sizeof pa);
    size_t pools = LogCount("failed to add nat/rdr rule addr: 22");
    size_t rules = LogCount("translation are not supported");
    pf_filter_glue* dst = Fresh();
    ASSERT_EQ(PFImportState(dst, blob.data(), uint32_t(blob.size())), HXK_OK);
    EXPECT_EQ(LogCount("failed to add nat/rdr rule addr: 22") - pools, c.pool_refused);
    EXPECT_EQ(LogCount("translation are not supported") - rules, c.rule_refused);
    EXPECT_TRUE(PFKif(dst)->pool_buf.empty()) << "the rule add takes what was staged";
    EXPECT_EQ(AnchorRules(PFKif(dst)), 0u) << "rolled back with the refused rule";
  }
}

// The connection commands of a migration bound their records by the
// caller's buffer.
TEST_F(SavedStateTest, AddStatesStaysInsideTheBuffer) {
  struct Case {
    uint32_t version;
    uint32_t first;  // count or byte length
    size_t len;
  } cases[] = {
      {6, 281, 32 + 281},
      {6, 280, 32 + 279},
      {500, 2, 48 + 472},
      {1100, 1, 8},
  };
  for (const Case& c : cases) {
    pf_filter_glue* dst = Fresh();
    SetVersion(dst, c.version);
    Bytes rec(c.len, 0);
    Put32(rec, 0, c.first);
    if (c.version == 1100) Put32(rec, 4, uint32_t(c.len));
    EXPECT_EQ(pfioctl_buf(PFKif(dst), DIOCADDSTATES, rec.data(), rec.size(), 2), EINVAL) << c.version;
    EXPECT_EQ(atomic_load(&PFKif(dst)->states), 0u);
  }

  // Element chains of a real section whose counts and lengths claim more
  // than the section holds: refused whole, not after the records before
  // the fault were added.
  constexpr size_t kRecHead = sizeof(pf_tlv_state_hdr);
  using Edit = void (*)(Bytes& sec, size_t last);
  const struct {
    const char* what;
    Edit edit;
    int expect;
  } chains[] = {
      {"as exported", [](Bytes&, size_t) {}, 0},
      {"one record more than the section holds", [](Bytes& b, size_t) { Put32(b, 0, U32(b, 0) + 1); }, EINVAL},
      {"last record past the section", [](Bytes& b, size_t last) { Put32(b, last, U32(b, last) + 1); }, EINVAL},
      {"last record shorter than its head", [](Bytes& b, size_t last) { Put32(b, last, kRecHead - 1); }, EINVAL},
      {"one element more than the last record holds",
       [](Bytes& b, size_t last) { Put32(b, last + 4, U32(b, last + 4) + 1); }, EINVAL},
      {"section past the buffer", [](Bytes& b, size_t) { Put32(b, 4, uint32_t(b.size()) + 1); }, EINVAL},
  };
  for (uint32_t version : {1000u, 1100u}) {
    SetVersion(glue_, version);
    uint32_t size[2] = {0, 0};
    ASSERT_EQ(Cmd(kif(), DIOCEXPORTTLVSTATES, size, sizeof size), 0);
    Bytes good(size[1], 0);
    Put32(good, 4, size[1]);
    ASSERT_EQ(Cmd(kif(), DIOCEXPORTTLVSTATES, good.data(), good.size()), 0);
    ASSERT_EQ(U32(good, 0), kConnections);
    size_t last = 8;
    for (uint32_t i = 1; i < kConnections; ++i) last += U32(good, last);
    for (const auto& c : chains) {
      SCOPED_TRACE(std::string(c.what) + " v" + std::to_string(version));
      Bytes sec = good;
      c.edit(sec, last);
      pf_filter_glue* dst = Fresh();
      SetVersion(dst, version);
      EXPECT_EQ(Cmd(PFKif(dst), DIOCADDSTATES, sec.data(), sec.size()), c.expect);
      EXPECT_EQ(atomic_load(&PFKif(dst)->states), c.expect ? 0u : kConnections);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
