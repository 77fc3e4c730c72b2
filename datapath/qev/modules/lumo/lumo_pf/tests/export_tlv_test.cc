// The element frame a filter's saved state travels in, and the families of
// rulesets and rules, connections, engine-wide settings and the source
// host: their bytes, their round trip, and images from another host that
// run short or claim more than they hold.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "engine_fixture.h"
#include "lumo_pf/pf_alg.h"
#include "lumo_pf/pf_export.h"

namespace lumo::testing {
namespace {

Bytes Add(uint8_t type, const Bytes& value, uint32_t capacity, int* rc, uint32_t* used, uint32_t* count,
          uint32_t* total) {
  Bytes out(capacity, 0xee);
  uint8_t* c = out.data();
  *rc = pf_export_tlv_add(&c, capacity, used, type, uint32_t(value.size()), value.data(), count, total, 0);
  out.resize(size_t(c - out.data()));
  return out;
}

// The frame's bytes for each form, and what the reader gives back.
TEST(ExportTlvTest, ElementBytesInBothForms) {
  struct Case {
    size_t len;
    Bytes head;  // the bytes before the value
  } cases[] = {
      {1, {7, 1}},
      {255, {7, 255}},
      {256, {7, 0, 0x00, 0x01, 0x00, 0x00}},
      {0, {7, 0, 0, 0, 0, 0}},
      {70000, {7, 0, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& k : cases) {
    Bytes value(k.len);
    for (size_t i = 0; i < k.len; ++i) value[i] = uint8_t(i * 7 + 1);
    int rc;
    uint32_t used = 3, count = 1, total = 10;
    Bytes out = Add(7, value, 3 + uint32_t(k.head.size() + k.len), &rc, &used, &count, &total);
    ASSERT_EQ(rc, 0) << k.len;
    ASSERT_EQ(out.size(), k.head.size() + k.len) << k.len;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(k.head.size())), k.head) << k.len;
    EXPECT_EQ(Bytes(out.begin() + long(k.head.size()), out.end()), value) << k.len;
    EXPECT_EQ(used, 3 + out.size());
    EXPECT_EQ(total, 10 + out.size());
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(pf_export_tlv_size(uint32_t(k.len)), out.size());

    const uint8_t* c = out.data();
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    ASSERT_EQ(pf_export_tlv_get_bounded(&c, out.data() + out.size(), &tag, &len, &v), 0);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(len, k.len);
    EXPECT_EQ(v, out.data() + k.head.size());
    EXPECT_EQ(c, out.data() + out.size());
  }
}

// An element that ends at the capacity fits; one byte more is refused and
// nothing moves; a sizing pass counts past any capacity and writes nothing.
TEST(ExportTlvTest, CapacityAndSizing) {
  Bytes value(10, 0x55);
  for (uint32_t capacity : {12u, 11u}) {
    Bytes buf(16, 0xee);
    uint8_t* c = buf.data();
    uint32_t used = 0, count = 0, total = 0;
    int rc = pf_export_tlv_add(&c, capacity, &used, 1, 10, value.data(), &count, &total, 0);
    if (capacity == 12) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(used, 12u);
    } else {
      EXPECT_EQ(rc, PF_TLV_NOSPACE);
      EXPECT_EQ(c, buf.data());
      EXPECT_EQ(used + count + total, 0u);
      EXPECT_EQ(buf, Bytes(16, 0xee));
    }
  }
  uint8_t none = 0xee;
  uint8_t* c = &none;
  uint32_t used = 0, count = 0, total = 0;
  for (uint32_t len : {300u, 5u, 0u}) {
    Bytes v(len, 1);
    ASSERT_EQ(pf_export_tlv_add(&c, 0, &used, 2, len, v.data(), &count, &total, 1), 0);
  }
  EXPECT_EQ(used, 306u + 7 + 6);
  EXPECT_EQ(total, used);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(none, 0xee);
}

// A header or value that passes the end is refused and the cursor stays.
TEST(ExportTlvTest, BoundedReaderRefusesWhatRunsPastTheEnd) {
  struct Case {
    const char* what;
    Bytes image;
  } cases[] = {
      {"nothing", {}},
      {"type only", {1}},
      {"short value cut", {1, 4, 0xaa, 0xbb}},
      {"long header cut", {1, 0, 0x10, 0}},
      {"long value cut", {1, 0, 3, 0, 0, 0, 0xaa}},
      {"length near 4G", {1, 0, 0xff, 0xff, 0xff, 0xff, 0xaa}},
  };
  for (const Case& k : cases) {
    const uint8_t* c = k.image.data();
    uint8_t tag;
    uint32_t len;
    const uint8_t* v;
    EXPECT_EQ(pf_export_tlv_get_bounded(&c, k.image.data() + k.image.size(), &tag, &len, &v), -1) << k.what;
    EXPECT_EQ(c, k.image.data()) << k.what;
  }
  EXPECT_STREQ(pf_export_entry_name(PF_EXPORT_SIP_PERSIST), "sip persist");
  EXPECT_STREQ(pf_export_entry_name(PF_EXPORT_ATTRS), "attrs_new");
  EXPECT_EQ(pf_export_entry_name(14), nullptr);
}

// ---- the families ------------------------------------------------------------------------

class ExportFamiliesTest : public EngineFixture {
 protected:
  int Cmd(uint32_t cmd, void* rec) { return pfioctl(kif(), nullptr, cmd, rec, 2, nullptr); }

  // The rulesets section, sized and then written.
  Bytes Rulesets() {
    pf_tlv_section_hdr q{};
    EXPECT_EQ(pf_rulesets_export_tlv(kif(), &q), 0);
    Bytes buf(q.len);
    auto* sec = reinterpret_cast<pf_tlv_section_hdr*>(buf.data());
    sec->len = q.len;
    EXPECT_EQ(pf_rulesets_export_tlv(kif(), sec), 0);
    EXPECT_EQ(sec->len, q.len);
    EXPECT_EQ(sec->count, q.count);
    return buf;
  }
  // The record of the ruleset below `anchor` in a section.
  static Bytes RulesetRecord(const Bytes& sec, const char* anchor) {
    pf_tlv_section_hdr h;
    memcpy(&h, sec.data(), sizeof h);
    size_t at = sizeof h;
    for (uint32_t i = 0; i < h.count; ++i) {
      pf_tlv_ruleset_info info;
      uint32_t used;
      const uint8_t* rec = sec.data() + at;
      EXPECT_EQ(pf_ruleset_import_tlv_ruleset_info(rec, sec.data() + sec.size(), &info, &used), 0);
      pf_tlv_ruleset_hdr rh;
      memcpy(&rh, rec, sizeof rh);
      if (strcmp(info.anchor, anchor) == 0) return Bytes(rec, rec + rh.len);
      at += rh.len;
    }
    return {};
  }
  // A ruleset record read whole: its description and rules, or nothing.
  struct Ruleset {
    pf_tlv_ruleset_info info{};
    std::vector<pf_tlv_rule_buf> rules;
    uint32_t used = 0;
  };
  static int ImportRuleset(const Bytes& rec, Ruleset* out) {
    Ruleset rs;
    const uint8_t* end = rec.data() + rec.size();
    uint32_t used;
    if (int err = pf_ruleset_import_tlv_ruleset_info(rec.data(), end, &rs.info, &used)) return err;
    pf_tlv_ruleset_hdr h;
    memcpy(&h, rec.data(), sizeof h);
    rs.used = used;
    for (uint32_t i = 0; i < h.nrules; ++i) {
      pf_tlv_rule_buf b;
      bool skip;
      if (int err = pf_ruleset_import_tlv_rule(rec.data() + rs.used, end, &b, &used, &skip)) return err;
      rs.used += used;
      rs.rules.push_back(b);
    }
    *out = std::move(rs);
    return 0;
  }
  static Bytes ExportRule(const pf_tlv_rule_buf& b, bool pool) {
    uint32_t used = 0, count = 0, bytes = 0;
    // A sizing pass moves the cursor without writing.
    uint8_t none;
    uint8_t* c = &none;
    EXPECT_EQ(pf_export_tlv_convert_from_rule(&b, pool, &c, 0, &used, &count, &bytes, 1), 0);
    Bytes out(used);
    c = out.data();
    used = count = bytes = 0;
    EXPECT_EQ(pf_export_tlv_convert_from_rule(&b, pool, &c, uint32_t(out.size()), &used, &count, &bytes, 0), 0);
    return out;
  }

  // A gateway block, sized and then written.
  static Bytes Block(pfi_kif* kif, int (*exp)(pfi_kif*, pf_tlv_section_hdr*), uint32_t* count = nullptr) {
    pf_tlv_section_hdr q{};
    EXPECT_EQ(exp(kif, &q), 0);
    Bytes buf(q.len);
    auto* b = reinterpret_cast<pf_tlv_section_hdr*>(buf.data());
    b->len = q.len;
    EXPECT_EQ(exp(kif, b), 0);
    EXPECT_EQ(b->len, q.len);
    EXPECT_EQ(b->count, q.count);
    if (count) *count = q.count;
    return buf;
  }
  static const pf_tlv_section_hdr* Head(const Bytes& b) {
    return reinterpret_cast<const pf_tlv_section_hdr*>(b.data());
  }

  static pf_state_export PatternState() {
    pf_state_export st;
    auto* p = reinterpret_cast<uint8_t*>(&st);
    for (size_t i = 0; i < sizeof st; ++i) p[i] = uint8_t(i * 13 + 5);
    st.rtt_us = 2500;
    st.rtt_samples = 7;
    return st;
  }
  static Bytes ExportState(const pf_state_export& st, const pf_tlv_state_extra* x, uint32_t version,
                           uint32_t* lb = nullptr) {
    uint32_t used = 0;
    uint8_t none;
    EXPECT_EQ(pf_export_tlv_state(nullptr, &st, x, &none, 0, &used, 1, version, nullptr), 0);
    Bytes out(used);
    uint32_t used2 = 0;
    EXPECT_EQ(pf_export_tlv_state(nullptr, &st, x, out.data(), used, &used2, 0, version, lb), 0);
    EXPECT_EQ(used2, used);
    return out;
  }

  // The misc section of this filter's settings, as the saved state builds
  // it from the five groups.
  Bytes Misc() {
    uint32_t action = kif()->default_state_action;
    uint32_t timeouts[PFTM_MAX];
    EXPECT_EQ(Cmd(DIOCGETTIMEOUTS, timeouts), 0);
    pfioc_kifflags flags{PF_MISC_KIF_FLAGS_KNOWN, 0};
    EXPECT_EQ(Cmd(DIOCGETKIFFLAGS, &flags), 0);
    std::vector<uint8_t> counters(PF_KIF_COUNTERS_SIZE);
    EXPECT_EQ(Cmd(DIOCGETKIFCOUNTERS, counters.data()), 0);
    auto fs = std::make_unique<pfioc_floodstat>();
    memset(fs.get(), 0, sizeof *fs);
    for (int g = 0; g < 4; ++g) fs->gauge[g].limit = kif()->flood_limit[g];
    for (int g = 0; g < 4; ++g) fs->counters[g] = kif()->flood_drops[g];
    Bytes out(8192);
    pf_tlv_misc_hdr h{};
    uint32_t used = sizeof h, cap = uint32_t(out.size());
    auto group = [&](int rc) {
      EXPECT_EQ(rc, 0);
      ++h.groups;
    };
    group(pf_convert_tlv_from_misc_action(&action, out.data(), cap, &used, &h.count, &h.bytes, 0));
    group(pf_convert_tlv_from_misc_timeouts(timeouts, out.data(), cap, &used, &h.count, &h.bytes, 0));
    group(pf_convert_tlv_from_misc_kif_flags(&flags, out.data(), cap, &used, &h.count, &h.bytes, 0));
    group(pf_convert_tlv_from_misc_kif_counters(counters.data(), out.data(), cap, &used, &h.count, &h.bytes, 0));
    group(pf_convert_tlv_from_misc_flood(fs.get(), out.data(), cap, &used, &h.count, &h.bytes, 0));
    h.len = used;
    memcpy(out.data(), &h, sizeof h);
    out.resize(used);
    return out;
  }
  struct Settings {
    uint32_t action;
    uint32_t timeouts[PFTM_MAX];
    uint32_t flags;
    uint64_t counters0;
    uint32_t flood_limit0;
    bool operator==(const Settings& o) const { return memcmp(this, &o, sizeof *this) == 0; }
  };
  Settings Now() {
    Settings s;
    memset(&s, 0, sizeof s);
    s.action = kif()->default_state_action;
    for (int i = 0; i < PFTM_MAX; ++i) s.timeouts[i] = kif()->default_rule.timeout[i];
    s.flags = kif()->flags;
    std::vector<uint8_t> counters(PF_KIF_COUNTERS_SIZE);
    EXPECT_EQ(Cmd(DIOCGETKIFCOUNTERS, counters.data()), 0);
    memcpy(&s.counters0, counters.data(), 8);
    s.flood_limit0 = kif()->flood_limit[0];
    return s;
  }
  void Scramble() {
    kif()->default_state_action = PF_PASS;
    for (uint32_t& t : kif()->default_rule.timeout) t = 3;
    kif()->flags &= ~PF_KIF_FLAG_TCP_STRICT;
    std::vector<uint8_t> counters(PF_KIF_COUNTERS_SIZE, 0);
    EXPECT_EQ(Cmd(DIOCSETKIFCOUNTERS, counters.data()), 0);
    kif()->flood_limit[0] = 0;
  }
};

// Each family exported and read back, then every cut of its image: a cut
// record is refused whole, with nothing of it taken.
TEST_F(ExportFamiliesTest, RoundTripAndTruncatedImages) {
  ASSERT_EQ(Load({RuleDesc{.id = 10, .action = PF_DROP, .proto = 6, .src = "10.1.0.0/16", .dport_op = PF_OP_EQ,
                           .dport = {443, 0}},
                  RuleDesc{.id = 11, .action = PF_PASS, .dir = PF_OUT, .keep_state = 1}}),
            0);
  // The settings the misc family carries.
  kif()->default_state_action = PF_DROP;
  for (int i = 0; i < PFTM_MAX; ++i) kif()->default_rule.timeout[i] = 100 + uint32_t(i);
  kif()->flags |= PF_KIF_FLAG_TCP_STRICT;
  kif()->flood_limit[0] = 4321;
  std::vector<uint8_t> counters(PF_KIF_COUNTERS_SIZE);
  ASSERT_EQ(Cmd(DIOCGETKIFCOUNTERS, counters.data()), 0);
  for (size_t i = 0; i < 8; ++i) counters[i] = uint8_t(0x40 + i);
  ASSERT_EQ(Cmd(DIOCSETKIFCOUNTERS, counters.data()), 0);
  const Settings exported = Now();

  pf_tlv_state_extra ftp{};
  ftp.ftp = true;
  ftp.ftp_flags = 3;
  ftp.alg_id = 21;
  ftp.pasv = 1;
  const pf_state_export st = PatternState();

  struct Family {
    const char* name;
    std::function<Bytes()> image;
    size_t len_at;  // the offset of the image's own length field
    // Reads the image; the check runs after a success.  `reset` puts back
    // what a refused image must leave as it is, `none` checks it.
    std::function<int(const Bytes&)> import;
    std::function<void()> check, reset, none;
  };
  Settings before{};
  // Two expected ports, one announced 100 seconds ago.
  pf_addr peer = Addr("192.0.2.9"), peer6 = Addr("2001:db8::9");
  pf_alg_port_add(kif(), &peer, htons(20001), PF_AF_INET, 6, PF_IN, htons(21), 1, 100, PF_ALG_FTP, 0x1122334455667788);
  pf_alg_port_add(kif(), &peer6, htons(30001), PF_AF_INET6, 17, PF_OUT, htons(69), 0, 0, PF_ALG_TFTP, 9);
  uint32_t nbindings = 0;
  Bytes rules_img;
  Bytes algs_out, ports_out;
  Ruleset rs;
  pf_state_export got;
  pf_tlv_state_extra gx;
  Family families[] = {
      {"rules",
       [&] {
         rules_img = RulesetRecord(Rulesets(), kL3Anchor);
         return rules_img;
       },
       0,
       [&](const Bytes& b) { return ImportRuleset(b, &rs); },
       [&] {
         EXPECT_STREQ(rs.info.anchor, kL3Anchor);
         EXPECT_EQ(rs.info.counts[PF_RULESET_FILTER], 2u);
         ASSERT_EQ(rs.rules.size(), 2u);
         const pf_rule& r = rs.rules[0].pr.rule;
         EXPECT_EQ(r.rule_id, 10u);
         EXPECT_EQ(r.action, PF_DROP);
         EXPECT_EQ(r.proto, 6);
         EXPECT_EQ(r.dst.port[0], htons(443));
         pf_rule want = MakeRule({.src = "10.1.0.0/16"});
         EXPECT_EQ(memcmp(&r.src.addr.v, &want.src.addr.v, sizeof r.src.addr.v), 0);
         EXPECT_STREQ(rs.rules[0].pr.anchor, kL3Anchor);
         EXPECT_EQ(rs.rules[1].pr.rule.direction, PF_OUT);
         EXPECT_EQ(rs.rules[1].pr.rule.keep_state, 1);
         // What came in goes out as the same elements.
         const Bytes& rec = rules_img;
         EXPECT_EQ(rs.used, rec.size());
         for (const pf_tlv_rule_buf& b : rs.rules) {
           Bytes again = ExportRule(b, false);
           EXPECT_NE(std::search(rec.begin(), rec.end(), again.begin(), again.end()), rec.end());
         }
       },
       [&] { rs = Ruleset{}; },
       [&] { EXPECT_TRUE(rs.rules.empty()); }},
      {"state at 1100",
       [&] { return ExportState(st, &ftp, 1100); }, 0,
       [&](const Bytes& b) { return pf_convert_tlv_to_pf_state(kif(), b.data(), b.data() + b.size(), &got, &gx); },
       [&] {
         EXPECT_EQ(got.id, st.id);
         EXPECT_EQ(memcmp(&got.lan, &st.lan, 60), 0);
         EXPECT_EQ(got.timeout, st.timeout);
         EXPECT_EQ(memcmp(&got.src, &st.src, 80), 0);
         EXPECT_EQ(got.rule_nr, st.rule_nr);
         EXPECT_EQ(got.packets[1], st.packets[1]);
         EXPECT_EQ(got.rule_id, st.rule_id);
         EXPECT_EQ(got.rtt_us, 2500u);
         EXPECT_EQ(got.rtt_samples, 7u);
         EXPECT_EQ(got.not_exported, st.not_exported);
         EXPECT_EQ(memcmp(got.svc_path, st.svc_path, sizeof got.svc_path), 0);
         EXPECT_EQ(memcmp(got.ifname, "\0\0\0\0", 4), 0);  // not carried
         EXPECT_TRUE(gx.ftp);
         EXPECT_EQ(gx.alg_id, 21u);
         EXPECT_EQ(gx.pasv, 1);
         EXPECT_EQ(gx.ftp_flags, 3);
         EXPECT_EQ(ExportState(got, &gx, 1100), ExportState(st, &ftp, 1100));
       },
       [&] { memset(&got, 0xcc, sizeof got); },
       [&] {
         EXPECT_EQ(got.id, 0u);
         EXPECT_FALSE(gx.ftp);
       }},
      {"state at 1000",
       [&] { return ExportState(st, nullptr, 1000); }, 0,
       [&](const Bytes& b) { return pf_convert_tlv_to_pf_state(kif(), b.data(), b.data() + b.size(), &got, &gx); },
       [&] {
         EXPECT_EQ(got.rtt_us, 2500u);
         EXPECT_EQ(got.rtt_samples, 0u);
       },
       [&] { memset(&got, 0xcc, sizeof got); },
       [&] { EXPECT_EQ(got.id, 0u); }},
      {"algs",
       [&] {
         algs_out = Block(kif(), pf_export_tlv_algs, &nbindings);
         return algs_out;
       },
       4,
       [&](const Bytes& b) { return pf_import_tlv_algs(kif(), Head(b), b.size()); },
       [&] {
         EXPECT_EQ(nbindings, 20u);  // the filter's defaults
         EXPECT_EQ(Block(kif(), pf_export_tlv_algs), algs_out);
       },
       [&] { pf_purge_algs(kif()); },
       [&] { EXPECT_EQ(Head(Block(kif(), pf_export_tlv_algs))->count, 0u); }},
      {"algports",
       [&] {
         ports_out = Block(kif(), pf_export_tlv_algports);
         return ports_out;
       },
       4,
       [&](const Bytes& b) { return pf_import_tlv_algports(kif(), Head(b), b.size()); },
       [&] {
         EXPECT_EQ(pf_alg_port_count(kif()), 2u);
         // The same ports with the same ages, so the same expiry.
         EXPECT_EQ(Block(kif(), pf_export_tlv_algports), ports_out);
         pf_alg_port* p = pf_alg_port_lookup(kif(), &peer, htons(20001), PF_AF_INET, 6, PF_IN);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->ctrl_flowid, 0x1122334455667788u);
         EXPECT_EQ(p->single_use, 1);
         EXPECT_EQ(uint32_t(pf_time_second()) - p->last_use, 100u);
         pf_alg_port_release(p);
       },
       [&] { pf_purge_expired_alg_ports(kif(), 1); },
       [&] { EXPECT_EQ(pf_alg_port_count(kif()), 0u); }},
      {"misc",
       [&] {
         Bytes b = Misc();
         Scramble();
         return b;
       },
       4,
       [&](const Bytes& b) { return pf_import_tlv_misc(kif(), b.data(), b.size()); },
       [&] { EXPECT_TRUE(Now() == exported); },
       [&] {
         Scramble();
         before = Now();
       },
       [&] { EXPECT_TRUE(Now() == before); }},
  };
  for (Family& f : families) {
    SCOPED_TRACE(f.name);
    const Bytes image = f.image();
    ASSERT_GT(image.size(), 16u);
    f.reset();
    ASSERT_EQ(f.import(image), 0);
    f.check();
    // A cut that the record's length still claims, and one it was fixed to.
    for (size_t cut = 0; cut < image.size(); cut += 1 + cut / 8) {
      for (bool fix : {false, true}) {
        Bytes b(image.begin(), image.begin() + long(cut));
        if (fix && cut >= f.len_at + 4) {
          uint32_t n = uint32_t(cut);
          memcpy(b.data() + f.len_at, &n, 4);
        }
        f.reset();
        EXPECT_NE(f.import(b), 0) << cut << " " << fix;
        f.none();
      }
    }
  }
}

// A connection's record holds whole elements that its head counts, in
// both round-trip layouts; given less room than it needs at any byte, it
// is refused after the elements that fit, which are those of the whole
// record, and its head counts just them.
TEST_F(ExportFamiliesTest, ConnectionRecordCutAtEveryByte) {
  const pf_state_export st = PatternState();
  pf_tlv_state_extra ftp{};
  ftp.ftp = true;
  ftp.alg_id = 21;
  for (uint32_t version : {1000u, 1100u}) {
    SCOPED_TRACE(version);
    const Bytes full = ExportState(st, &ftp, version);
    pf_tlv_state_hdr h;
    memcpy(&h, full.data(), sizeof h);
    ASSERT_EQ(h.len, full.size());
    std::vector<uint32_t> ends;  // where each element ends
    const uint8_t* c = full.data() + sizeof h;
    while (c < full.data() + full.size()) {
      uint8_t tag;
      uint32_t len;
      const uint8_t* v;
      ASSERT_EQ(pf_export_tlv_get_bounded(&c, full.data() + full.size(), &tag, &len, &v), 0);
      ends.push_back(uint32_t(c - full.data()));
    }
    ASSERT_EQ(ends.size(), h.nelems);
    for (uint32_t room = sizeof h; room < full.size(); ++room) {
      Bytes out(full.size(), 0);
      uint32_t used = 0;
      ASSERT_EQ(pf_export_tlv_state(nullptr, &st, &ftp, out.data(), room, &used, 0, version, nullptr), ENOSPC);
      uint32_t fit = uint32_t(std::upper_bound(ends.begin(), ends.end(), room) - ends.begin());
      uint32_t at = fit ? ends[fit - 1] : uint32_t(sizeof h);
      ASSERT_EQ(used, at) << room;
      memcpy(&h, out.data(), sizeof h);
      EXPECT_EQ(h.nelems, fit) << room;
      EXPECT_EQ(h.len, at) << room;
      EXPECT_TRUE(std::equal(out.begin() + sizeof h, out.begin() + at, full.begin() + sizeof h)) << room;
    }
  }
}

// An element whose length passes its record is refused however the record
// head is set: here the first element of each family claims 4G.
TEST_F(ExportFamiliesTest, OversizedElementsAreRefused) {
  pf_state_export st = PatternState();
  Bytes state = ExportState(st, nullptr, 1100);
  // The first element (type 1, 8 bytes) made a long one of 0xfffffff0.
  Bytes bad(state.begin(), state.begin() + 8);
  Bytes elem = {1, 0, 0xf0, 0xff, 0xff, 0xff};
  bad.insert(bad.end(), elem.begin(), elem.end());
  bad.insert(bad.end(), state.begin() + 8 + 10, state.end());
  uint32_t n = uint32_t(bad.size());
  memcpy(bad.data(), &n, 4);
  pf_state_export got;
  pf_tlv_state_extra gx;
  EXPECT_EQ(pf_convert_tlv_to_pf_state(kif(), bad.data(), bad.data() + bad.size(), &got, &gx), EINVAL);

  Bytes rule = {1, 0, 0, 0, 8, 0, 0xf0, 0xff, 0xff, 0xff, 0xaa};
  pf_tlv_rule_buf rb;
  uint32_t used;
  bool skip;
  EXPECT_EQ(pf_ruleset_import_tlv_rule(rule.data(), rule.data() + rule.size(), &rb, &used, &skip), EINVAL);

  uint32_t before = kif()->default_state_action;
  Bytes misc(16, 0);
  pf_tlv_misc_hdr h{1, 16 + 6 + 4, 10, 2};
  memcpy(misc.data(), &h, sizeof h);
  Bytes action = {12, 4, 1, 0, 0, 0, 13, 0, 0xff, 0xff, 0xff, 0x7f};
  misc.insert(misc.end(), action.begin(), action.end());
  h.len = uint32_t(misc.size());
  memcpy(misc.data(), &h, sizeof h);
  kif()->default_state_action = PF_PASS;
  EXPECT_EQ(pf_import_tlv_misc(kif(), misc.data(), misc.size()), EINVAL);
  EXPECT_EQ(kif()->default_state_action, uint32_t(PF_PASS));  // the action before it is not applied
  kif()->default_state_action = before;
}

// A connection's service path from another exporter: a short one fills
// the front of the path and leaves the rest zero, a long one is cut and
// spills into no field behind it.
TEST_F(ExportFamiliesTest, ServicePathsOfOtherLengths) {
  for (uint8_t len : {uint8_t(3), uint8_t(40), uint8_t(41), uint8_t(255)}) {
    SCOPED_TRACE(int(len));
    Bytes rec(8);
    Bytes path = {57, len};
    for (uint8_t i = 0; i < len; ++i) path.push_back(uint8_t(0xa0 + i % 16));
    const Bytes after = {63, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    rec.insert(rec.end(), path.begin(), path.end());
    rec.insert(rec.end(), after.begin(), after.end());
    const uint32_t head[2] = {uint32_t(rec.size()), 2};
    memcpy(rec.data(), head, sizeof head);
    pf_state_export got;
    pf_tlv_state_extra gx;
    ASSERT_EQ(pf_convert_tlv_to_pf_state(kif(), rec.data(), rec.data() + rec.size(), &got, &gx), 0);
    const size_t took = std::min<size_t>(len, sizeof got.svc_path);
    EXPECT_EQ(memcmp(got.svc_path, &path[2], took), 0);
    EXPECT_EQ(Bytes(got.svc_path + took, got.svc_path + sizeof got.svc_path), Bytes(sizeof got.svc_path - took));
    const auto* base = reinterpret_cast<const uint8_t*>(&got);
    EXPECT_EQ(Bytes(base + 592, base + 600), Bytes(after.begin() + 2, after.end()));
  }
}

// Rules from older exporters: a profile named by a third address, a rule
// marked to be skipped, an unknown element passed over, short and long
// values into a field.
TEST_F(ExportFamiliesTest, OlderRuleStreams) {
  auto block = [](const std::vector<Bytes>& elems) {
    Bytes b(4);
    uint32_t n = uint32_t(elems.size());
    memcpy(b.data(), &n, 4);
    for (const Bytes& e : elems) b.insert(b.end(), e.begin(), e.end());
    return b;
  };
  Bytes name = {5, 38};
  for (char ch : std::string("users_table")) name.push_back(uint8_t(ch));
  name.resize(2 + 38, 0);
  name[0] = 31;
  struct Case {
    const char* what;
    std::vector<Bytes> elems;
    uint32_t feature;
    bool skip;
    const char* profile1;
    const char* profile2;
  } cases[] = {
      {"identity profile", {{8, 4, 1, 0, 0, 0}, {106, 4, 1, 0, 0, 0}, {107, 4, 0, 0, 0, 0}, name}, 0x4, false,
       "users_table", ""},
      {"application profile", {{106, 4, 1, 0, 0, 0}, {107, 4, 1, 0, 0, 0}, name}, 0x8, false, "", "users_table"},
      {"skipped", {{106, 4, 2, 0, 0, 0}, name, {8, 4, 1, 0, 0, 0}}, 0, true, "", ""},
      {"no kind", {{8, 4, 1, 0, 0, 0}, {200, 2, 9, 9}}, 0x1, false, "", ""},
      {"feature word kept", {{125, 4, 0x10, 0, 0, 0}, {106, 4, 1, 0, 0, 0}, name}, 0x10, false, "", ""},
      {"feature word 0 sent", {{125, 4, 0, 0, 0, 0}, {106, 4, 1, 0, 0, 0}, name}, 0, false, "", ""},
  };
  for (const Case& k : cases) {
    Bytes b = block(k.elems);
    pf_tlv_rule_buf rb;
    uint32_t used;
    bool skip;
    ASSERT_EQ(pf_ruleset_import_tlv_rule(b.data(), b.data() + b.size(), &rb, &used, &skip), 0) << k.what;
    EXPECT_EQ(used, b.size()) << k.what;
    EXPECT_EQ(skip, k.skip) << k.what;
    const auto* rec = reinterpret_cast<const uint8_t*>(&rb);
    uint32_t feature;
    memcpy(&feature, rec + 1212, 4);
    EXPECT_EQ(feature, k.feature) << k.what;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + 360), k.profile1) << k.what;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + 416), k.profile2) << k.what;
    if (*k.profile1) {
      EXPECT_EQ(rec[408], 3) << k.what;
    }
  }
  EXPECT_GE(LogCount("pf_ruleset_import_tlv_rule: unknown tag 200"), 1u);
  // A 2-byte value fills the low bytes of a 4-byte field; an 8-byte one is cut.
  Bytes b = block({{8, 2, 0x34, 0x12}, {105, 8, 1, 2, 3, 4, 5, 6, 7, 8}});
  pf_tlv_rule_buf rb;
  uint32_t used;
  bool skip;
  ASSERT_EQ(pf_ruleset_import_tlv_rule(b.data(), b.data() + b.size(), &rb, &used, &skip), 0);
  EXPECT_EQ(rb.pr.action, 0x1234u);
  uint32_t f105;
  memcpy(&f105, reinterpret_cast<const uint8_t*>(&rb) + 1208, 4);
  EXPECT_EQ(f105, 0x04030201u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&rb)[1212], 1);  // the imported mark, nothing of 105
}

// A version-500 connection record lands where the current record keeps
// its fields, its one-byte timeout class widened.
TEST(ExportStateV500Test, OlderRecordMapsOntoTheCurrentOne) {
  Bytes old(PF_STATE_V500_SIZE);
  for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i % 251 + 1);
  uint32_t rtt = 7 * PF_RTT_TIME_SCALE;
  memcpy(old.data() + 456, &rtt, 4);
  pf_state_export st;
  pf_convert_v500_to_pf_state(old.data(), &st);
  const auto* cur = reinterpret_cast<const uint8_t*>(&st);
  struct Span {
    size_t old, len, cur;
  } spans[] = {{0, 78, 0}, {79, 1, 78}, {200, 104, 256}, {304, 108, 376}, {412, 44, 492}, {464, 3, 548}};
  for (const Span& s : spans) EXPECT_EQ(memcmp(cur + s.cur, old.data() + s.old, s.len), 0) << s.old;
  EXPECT_EQ(st.timeout, old[78]);
  EXPECT_EQ(st.rtt_us, 7u);
  EXPECT_EQ(st.rtt_samples, 0u);
  EXPECT_EQ(cur[80], 0);  // the interface name is not in the older record
}

// A balanced connection needs its service on this host; the settings are
// applied only as far as the section says they came; the source host is
// logged, never refused.
TEST_F(ExportFamiliesTest, ServicesSettingsAndTheSourceHost) {
  pf_tlv_state_extra lb{};
  lb.lb = lb.lbs_exported = true;
  memset(lb.lbs, 0x5a, 16);
  lb.has_vs = true;
  uint32_t lb_states = 0;
  Bytes img = ExportState(PatternState(), &lb, 1100, &lb_states);
  EXPECT_EQ(lb_states, 1u);
  pf_state_export got;
  pf_tlv_state_extra gx;
  EXPECT_EQ(pf_convert_tlv_to_pf_state(kif(), img.data(), img.data() + img.size(), &got, &gx), EINVAL);
  EXPECT_GE(LogCount("state import error - lbs 5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a is not found"), 1u);

  auto section = [](const std::vector<Bytes>& elems) {
    pf_tlv_misc_hdr h{1, 0, 0, uint32_t(elems.size())};
    Bytes b(sizeof h);
    for (const Bytes& e : elems) b.insert(b.end(), e.begin(), e.end());
    h.len = uint32_t(b.size());
    memcpy(b.data(), &h, sizeof h);
    return b;
  };
  uint32_t before[PFTM_MAX];
  memcpy(before, kif()->default_rule.timeout, sizeof before);
  Bytes only13 = section({{13, 4, 9, 0, 0, 0}});
  ASSERT_EQ(pf_import_tlv_misc(kif(), only13.data(), only13.size()), 0);
  EXPECT_EQ(memcmp(before, kif()->default_rule.timeout, sizeof before), 0);
  Bytes with15 = section({{13, 4, 9, 0, 0, 0}, {15, 4, 11, 0, 0, 0}});
  ASSERT_EQ(pf_import_tlv_misc(kif(), with15.data(), with15.size()), 0);
  EXPECT_EQ(kif()->default_rule.timeout[0], 9u);
  EXPECT_EQ(kif()->default_rule.timeout[1], 0u);
  EXPECT_EQ(kif()->default_rule.timeout[2], 11u);
  // Kif flags beyond the known bits are logged and dropped; of the rest
  // only the few a saved state sets are applied.
  kif()->flags &= ~(PF_KIF_FLAG_TCP_STRICT | PF_KIF_FLAG_GLOBAL_TABLES);
  Bytes flags = section({{35, 4, 0x03, 0, 0x03, 0}, {36, 4, 0x03, 0, 0x03, 0}});
  ASSERT_EQ(pf_import_tlv_misc(kif(), flags.data(), flags.size()), 0);
  EXPECT_GE(LogCount("got unknown kif flags, ignoring extras, ALL:1ffff, got:30003"), 1u);
  EXPECT_TRUE(kif()->flags & PF_KIF_FLAG_TCP_STRICT);
  EXPECT_FALSE(kif()->flags & PF_KIF_FLAG_GLOBAL_TABLES);
  Bytes bad_action = section({{12, 4, 77, 0, 0, 0}});
  EXPECT_EQ(pf_import_tlv_misc(kif(), bad_action.data(), bad_action.size()), PF_TLV_NOSPACE);
  EXPECT_GE(LogCount("SETDEFAULTSTATEACTION failed: 22"), 1u);

  pf_tlv_source_host_hdr q{};
  ASSERT_EQ(pf_export_tlv_source_host(kif(), &q), 0);
  EXPECT_EQ(q.len, 12u + 2 + PF_SOURCE_HOST_ID_LEN);
  Bytes sh(q.len);
  auto* req = reinterpret_cast<pf_tlv_source_host_hdr*>(sh.data());
  req->len = q.len - 1;
  EXPECT_EQ(pf_export_tlv_source_host(kif(), req), ENOSPC);
  EXPECT_GE(LogCount("pf_export_tlv_source_host: Failed to export source host info"), 1u);
  req->len = q.len;
  ASSERT_EQ(pf_export_tlv_source_host(kif(), req), 0);
  EXPECT_EQ(req->count, 1u);
  EXPECT_EQ(req->nelems, 1u);
  EXPECT_EQ(sh[12], 1);
  EXPECT_EQ(sh[13], PF_SOURCE_HOST_ID_LEN);
  char id[PF_SOURCE_HOST_ID_LEN];
  pf_source_host_id(id);
  EXPECT_EQ(memcmp(sh.data() + 14, id, sizeof id), 0);
  EXPECT_EQ(pf_import_tlv_source_host(kif(), req, sh.size()), 0);
  EXPECT_GE(LogCount(std::string("Importing from source version ") + id), 1u);
  EXPECT_EQ(pf_import_tlv_source_host(kif(), req, 13), 0);
  EXPECT_GE(LogCount("Importing from source version UNKNOWN"), 1u);
}

// Bindings of a type no decoder serves are passed over; one that exists
// already stops the import, keeping those before it.
TEST_F(ExportFamiliesTest, GatewayBindingsSkippedAndDuplicate) {
  pf_purge_algs(kif());
  auto record = [](uint32_t alg, uint16_t port) {
    Bytes r = {0, 0, 0, 0, 5, 0, 0, 0, 5, 1, PF_AF_INET, 1, 4, 10, 0, 0, 1, 4, 2};
    r.push_back(uint8_t(port >> 8));
    r.push_back(uint8_t(port));
    Bytes tail = {6, 1, PF_IN, 8, 4};
    r.insert(r.end(), tail.begin(), tail.end());
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(alg >> (8 * i)));
    uint32_t n = uint32_t(r.size());
    memcpy(r.data(), &n, 4);
    return r;
  };
  auto block = [](const std::vector<Bytes>& recs) {
    Bytes b(8);
    for (const Bytes& r : recs) b.insert(b.end(), r.begin(), r.end());
    pf_tlv_section_hdr h{uint32_t(recs.size()), uint32_t(b.size())};
    memcpy(b.data(), &h, sizeof h);
    return b;
  };
  Bytes b = block({record(0, 2121), record(6, 2122), record(PF_ALG_FTP, 2123), record(PF_ALG_TFTP, 2169)});
  ASSERT_EQ(pf_import_tlv_algs(kif(), Head(b), b.size()), 0);
  uint32_t n = 0;
  Block(kif(), pf_export_tlv_algs, &n);
  EXPECT_EQ(n, 2u);
  Bytes dup = block({record(PF_ALG_SUNRPC, 111), record(PF_ALG_FTP, 2123), record(PF_ALG_DCERPC, 135)});
  EXPECT_EQ(pf_import_tlv_algs(kif(), Head(dup), dup.size()), EBUSY);
  Block(kif(), pf_export_tlv_algs, &n);
  EXPECT_EQ(n, 3u);  // the SunRPC binding before the duplicate stays
  // A block that does not hold what it names adds nothing.
  Bytes cut = block({record(PF_ALG_DCERPC, 135), record(PF_ALG_ORACLE, 1521)});
  cut.resize(cut.size() - 1);
  pf_tlv_section_hdr h{2, uint32_t(cut.size())};
  memcpy(cut.data(), &h, sizeof h);
  EXPECT_EQ(pf_import_tlv_algs(kif(), Head(cut), cut.size()), EINVAL);
  Block(kif(), pf_export_tlv_algs, &n);
  EXPECT_EQ(n, 3u);
  // No room for the block's head, or for the first record.
  pf_tlv_section_hdr small{0, 7};
  EXPECT_EQ(pf_export_tlv_algs(kif(), &small), ENOSPC);
  EXPECT_GE(LogCount("pf_export_tlv_algs: Failed to export algs"), 1u);
}

}  // namespace
}  // namespace lumo::testing
