// Attributes in the older saved format: records of a state id and groups,
// attached to the states of this host; requests that run past their size
// or carry a group no version wrote are refused whole.  Address tables of
// those versions held application ids and SIDs as entries; they become
// attribute values of today's tables.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pf_table.h"

namespace lumo::testing {
namespace {

// Bytes are copied as they lie in memory, so a number taken from a variable goes in with the
// host's byte order.
void Append(Bytes& b, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

class AttrOldTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1})}), 0);
    ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}, Tcp{.sport = 40000}), PF_OUT).disposition,
              PF_DISP_PASS);
    // The packet above passed a keep_state rule and so left a state. The test only borrows the
    // pointer; the list keeps the state.
    state_ = kif()->state_list.first;
    ASSERT_NE(state_, nullptr);
  }

  // Golden request: a record for a state this host lacks, then one for
  // the state: application ids 1003321 (a pair) and 1003322, a group of
  // selector 7 passed over, and a SID.
  Bytes Request() {
    // A 52-byte head with the record count at byte 36 comes before the records. Each record has an
    // 8-byte state id, 4 more bytes, a 2-byte number of groups and then the groups; a group starts
    // with its kind, its selector and a 2-byte number of elements.
    Bytes r(52, 0);
    r[36] = 2;
    // The record head takes 14 bytes, the group head 4 and the single element 14. The bad requests
    // below count on these 32 bytes to find the second record.
    const uint8_t unknown[] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0,  0, 0, 0, 0,  1, 0,
                               0, 0, 1, 0,  0, 0, 0, 0, 0, 0, 0x41, 0x4F, 0x0F, 0, 0, 0, 0, 0};
    Append(r, unknown, sizeof unknown);
    Append(r, &state_->id, 8);
    const uint8_t head[] = {9, 9, 9, 9, 3, 0};
    Append(r, head, sizeof head);
    // kind 0, selector 0, two 14-byte elements
    const uint8_t apps[] = {0, 0, 2, 0,
                            0, 0, 0, 0, 0, 0, 0x39, 0x4F, 0x0F, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0x3A, 0x4F, 0x0F, 0, 0, 0, 0, 0};
    // In each element six bytes precede a little-endian 8-byte id: 39 4F 0F reads as 0x0F4F39,
    // which is 1003321.
    Append(r, apps, sizeof apps);
    // kind 2, selector 7: one element of 3 bytes, passed over
    const uint8_t skipped[] = {2, 7, 1, 0, 3, 0, 0xAA, 0xBB, 0xCC};
    Append(r, skipped, sizeof skipped);
    // kind 5, selector 11: a SID element of 26 bytes (zero-padded to 72)
    const uint8_t sid[] = {5, 11, 1, 0, 26, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 5,
                           21, 0, 0, 0, 0xE9, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 26 bytes are a 4-byte word, the 16 bytes of S-1-5-21-1001 (0x3E9 is 1001) and 6 zero
    // bytes.
    Append(r, sid, sizeof sid);
    return r;
  }
  // The request is taken by value, so a call that writes into its buffer leaves the caller's bytes
  // as they were.
  int Import(Bytes r) { return pfioctl_buf(kif(), DIOCIMPORTTLVATTRSOLD, r.data(), r.size(), 2); }
  uint32_t Values() {
    auto* ac = static_cast<pfa_attrconn*>(state_->attrconn);
    return ac ? pfa_get_attrcount(ac) : 0;
  }

  pf_state* state_ = nullptr;
};

TEST_F(AttrOldTest, RecordsReachTheirStates) {
  state_->creatorid = 0;  // the older format names states by id alone
  ASSERT_EQ(Import(Request()), 0);
  ASSERT_NE(state_->attrconn, nullptr);
  auto* ac = static_cast<pfa_attrconn*>(state_->attrconn);
  Bytes app = NumberValue(PFA_KEY_APP_ID, PFA_VALUE_ENC, 321);
  Bytes tls = NumberValue(PFA_KEY_TLS_VERSION, PFA_VALUE_ENC, 771);
  // Imported values carry 0xFF in bytes 8 and 9, as Take checks for table entries too, so the
  // wanted values get the same bytes before they are looked up.
  for (Bytes* v : {&app, &tls}) {
    (*v)[8] = (*v)[9] = 0xFF;
    EXPECT_NE(pfa_ctx_find_value(ac->global, v->data()), nullptr) << pfa_value_key(v->data());
  }
  // The connection's insertion refuses an id without a name (1003322).
  EXPECT_EQ(Values(), 3u) << "two application values and the SID";
  EXPECT_EQ(kif()->attr_hash->count, 1u) << "the unknown state's record is dropped";
}

TEST_F(AttrOldTest, BadRequestsChangeNothing) {
  state_->creatorid = 0;
  const Bytes good = Request();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    int rc;
  };
  // The offsets follow the layout of Request. Byte 52 + 14 is the kind of the first record's
  // group, and 52 + 32 + 14 the kind of the second record's first group. The byte 28 before the
  // end is the length of the SID element, raised from 26 to 255.
  const Case cases[] = {
      {"head cut", [](Bytes& b) { b.resize(40); }, EINVAL},
      {"last element cut", [](Bytes& b) { b.pop_back(); }, EINVAL},
      {"a record more than there is", [](Bytes& b) { b[36] = 3; }, EINVAL},
      {"element length past the end", [](Bytes& b) { b[b.size() - 28] = 0xFF; }, EINVAL},
      {"a group of kind 4", [](Bytes& b) { b[52 + 32 + 14] = 4; }, ENOSPC},
      {"a group of kind 6", [](Bytes& b) { b[52 + 14] = 6; }, ENOSPC},
  };
  for (const Case& c : cases) {
    Bytes r = good;
    c.mutate(r);
    EXPECT_EQ(Import(r), c.rc) << c.what;
    EXPECT_EQ(state_->attrconn, nullptr) << c.what;
    EXPECT_EQ(kif()->attr_hash->count, 0u) << c.what;
  }
  // The unchanged request still goes in after all the refusals, so none of them left anything
  // behind that blocks it.
  EXPECT_EQ(Import(good), 0);
  EXPECT_EQ(Values(), 3u);
}

pfa_table_attr AppAttr(uint64_t id, uint8_t kind = PFA_TBL_KIND_APP, uint8_t selector = PFA_OLD_SEL_APP) {
  pfa_table_attr a;
  memset(&a, 0, sizeof a);
  a.kind = kind;
  a.selector = selector;
  // The word comes out as the first payload word of a SID's value; values made from an application
  // id do not show it.
  a.word = 0x01020304;
  a.u.app_id = id;
  return a;
}

pfa_table_attr SidAttr(uint8_t kind = PFA_TBL_KIND_SID, uint8_t selector = PFA_OLD_SEL_SID) {
  pfa_table_attr a = AppAttr(0, kind, selector);
  const uint8_t sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xE9, 3, 0, 0};
  // Only the first 16 bytes are written. The rest of the SID stays zero because AppAttr cleared
  // the whole record and set an id of 0.
  memcpy(a.u.sid, sid, sizeof sid);
  return a;
}

// The values entries point at, as (key, 64-bit value or the SID's first
// payload word); the records are freed.
std::vector<std::pair<uint16_t, uint64_t>> Take(pfr_addr* e, uint32_t n) {
  std::vector<std::pair<uint16_t, uint64_t>> out;
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(e[i].pfra_af, PF_AF_TLV);
    EXPECT_EQ(e[i].pfra_u.tlv.field, 1);
    EXPECT_EQ(e[i].pfra_u.tlv.type, 2);
    const uint8_t* v = e[i].pfra_u.tlv.value;
    EXPECT_EQ(e[i].pfra_u.tlv.len, pfa_value_len(v));
    EXPECT_EQ(v[8], 0xFF);
    EXPECT_EQ(v[9], 0xFF);
    uint64_t x = 0;
    // A SID contributes only its 4-byte word. x starts at zero, so on a little-endian host the
    // word reads back as the plain number 0x01020304.
    memcpy(&x, v + PFA_VALUE_HDR, pfa_value_kind(v) == PFA_VALUE_SID ? 4 : 8);
    out.push_back({pfa_value_key(v), x});
    if (pfa_value_kind(v) == PFA_VALUE_SID) {
      EXPECT_EQ(pfa_value_len(v), PFA_SID_VALUE);
      EXPECT_EQ(v[PFA_SID_AT], 1) << "the SID follows the word";
      EXPECT_EQ(v[PFA_SID_AT + 7], 5);
    } else {
      EXPECT_EQ(pfa_value_len(v), PFA_VALUE_INT_LEN);
      EXPECT_EQ(pfa_value_kind(v), PFA_VALUE_ENC);
    }
    // Each entry owns its value record, so Take can be called only once for the same entries.
    pfa_free_value(const_cast<uint8_t*>(v));
  }
  return out;
}

using Values = std::vector<std::pair<uint16_t, uint64_t>>;

class TableAttrTest : public EngineFixture {};

TEST_F(TableAttrTest, TableAttributesBecomeValueEntries) {
  struct Case {
    const char* what;
    pfa_table_attr attr;
    uint32_t capacity;
    int rc;
    Values values;
    uint32_t size;
  };
  // An application value adds 26 to the size and a SID 90, so a pair adds 52. Only certain ids are
  // pairs: 1003321 splits into 321 and 771, while 1003322 stays a single application id. A pair
  // needs room for both values or fails as a whole.
  const Case cases[] = {
      {"TLS pair", AppAttr(1003321), 4, 0, {{PFA_KEY_APP_ID, 321}, {PFA_KEY_TLS_VERSION, 771}}, 52},
      {"SMB pair", AppAttr(1002323), 2, 0, {{PFA_KEY_APP_ID, 323}, {PFA_KEY_CIFS_SMB, 2}}, 52},
      {"one above a pair", AppAttr(1003322), 1, 0, {{PFA_KEY_APP_ID, 1003322}}, 26},
      {"SID", SidAttr(), 1, 0, {{PFA_KEY_WIN_SID, 0x01020304}}, 90},
      {"pair without room for both", AppAttr(1000321), 1, ENOMEM, {}, 0},
      {"SID without room", SidAttr(), 0, ENOMEM, {}, 0},
      {"application id of kind 5", AppAttr(55, PFA_TBL_KIND_SID), 2, EINVAL, {}, 0},
      {"SID of kind 0", SidAttr(PFA_TBL_KIND_APP), 2, EINVAL, {}, 0},
      {"selector 7", AppAttr(55, PFA_TBL_KIND_APP, 7), 2, 45, {}, 0},
  };
  for (const Case& c : cases) {
    pfr_addr entries[4];
    memset(entries, 0, sizeof entries);
    // The size starts at 10 rather than 0 to show that the conversion adds to it, and that a
    // failing one leaves it alone.
    uint32_t count = 0, size = 10;
    EXPECT_EQ(pfa_convert_attr2tlv_addr(kif(), entries, c.capacity, &c.attr, &count, &size), c.rc) << c.what;
    if (c.rc) {
      EXPECT_EQ(size, 10u) << c.what;
      continue;
    }
    // The count asked for beforehand has to agree with what the conversion then writes, or a
    // caller would size its entries wrongly.
    EXPECT_EQ(pfa_attr2num_pf_tlv(kif(), &c.attr), c.values.size()) << c.what;
    EXPECT_EQ(size, 10 + c.size) << c.what;
    ASSERT_EQ(count, c.values.size()) << c.what;
    EXPECT_EQ(Take(entries, count), c.values) << c.what;
  }
}

// Element images of older versions: a table whose addresses are table
// attributes imports as an attribute table of their values.
class OldTableImage {
 public:
  void Attr(const pfa_table_attr& a, bool sid) {
    Bytes addr;
    // This is the number of tagged elements that follow: kind, selector, word, one of SID or
    // application id, and family. It must change along with the Elem calls below.
    uint32_t elems = 5;
    Append(addr, &elems, 4);
    Elem(addr, 8, &a.kind, 1);
    Elem(addr, 9, &a.selector, 1);
    uint32_t word = a.word;
    Elem(addr, 10, &word, 4);
    if (sid) {
      Elem(addr, 12, a.u.sid, PFA_SID_BYTES);
    } else {
      uint64_t id = a.u.app_id;
      Elem(addr, 11, &id, 8);
    }
    uint8_t af = PF_AF_ATTR;
    Elem(addr, 17, &af, 1);
    addrs_.insert(addrs_.end(), addr.begin(), addr.end());
    ++naddr_;
  }
  Bytes Build(const std::string& name) const {
    Bytes elems;
    Elem(elems, 2, name.data(), uint32_t(name.size()));
    uint32_t flags = PFR_TFLAG_PERSIST;
    Elem(elems, 3, &flags, 4);
    // The record length includes its own three 4-byte words. For the name "apps" and one
    // application id it is 12 + 12 + 29 = 53: two 6-byte elements, then an address of a 4-byte
    // count and elements of 3, 3, 6, 10 and 3 bytes.
    uint32_t rlen = uint32_t(12 + elems.size() + addrs_.size()), nelem = 2;
    Bytes img(8, 0);
    uint32_t one = 1;
    memcpy(img.data(), &one, 4);
    Append(img, &rlen, 4);
    Append(img, &nelem, 4);
    Append(img, &naddr_, 4);
    img.insert(img.end(), elems.begin(), elems.end());
    img.insert(img.end(), addrs_.begin(), addrs_.end());
    // The total can be written only now that everything is appended; it includes the 8-byte head,
    // so the example above gives 61.
    uint32_t total = uint32_t(img.size());
    memcpy(img.data() + 4, &total, 4);
    return img;
  }

 private:
  static void Elem(Bytes& b, uint8_t tag, const void* v, uint32_t len) {
    b.push_back(tag);
    // The length is a single byte, so a value may have at most 255 bytes.
    b.push_back(uint8_t(len));
    Append(b, v, len);
  }
  Bytes addrs_;
  uint32_t naddr_ = 0;
};

int KvCollect(radix_node* rn, void* arg) {
  // The cast needs the tree node to sit at the very start of the entry. Unlike Take, this walk
  // frees nothing, as the values still belong to the table.
  auto* ke = reinterpret_cast<pfr_kentry*>(rn);
  const uint8_t* v = pfr_kentry_value(ke);
  uint64_t x = 0;
  memcpy(&x, v + PFA_VALUE_HDR, pfa_value_kind(v) == PFA_VALUE_SID ? 4 : 8);
  static_cast<Values*>(arg)->push_back({pfa_value_key(v), x});
  return 0;
}

TEST_F(TableAttrTest, OlderTableImageImportsItsValues) {
  OldTableImage img;
  img.Attr(AppAttr(1003321), false);
  img.Attr(SidAttr(), true);
  img.Attr(AppAttr(80), false);
  Bytes buf = img.Build("apps");
  struct {
    int rc = -1;
    int32_t cnt = 0;
    uint32_t type = 0, size = 0;
    Values values;
  } got;
  // Import, lookup and walk share one hold of the lock. Results are copied into got and checked
  // after the unlock, because a failing ASSERT returns at once and would leave the lock held.
  rw_wlock(&kif()->lock);
  got.rc = pfr_import_tlv_tables(kif(), buf.data(), buf.size());
  pfr_table rec = TableRec("apps");
  if (pfr_ktable* kt = pfr_lookup_table(kif(), &rec)) {
    got.cnt = kt->cnt;
    got.type = kt->t.pfrt_content_type;
    got.size = kt->t.pfrt_content_size;
    if (kt->kv) kv_walktree(kt->kv, KvCollect, &got.values);
  }
  rw_wunlock(&kif()->lock);
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.cnt, 4);
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(got.size, 26u * 3 + 90 + 106) << "the values and the attribute table's head";
  // The walk gives the values in the tree's order, so they are sorted by key and then value to
  // compare with the list below.
  std::sort(got.values.begin(), got.values.end());
  const Values want = {{PFA_KEY_APP_ID, 80}, {PFA_KEY_APP_ID, 321}, {PFA_KEY_TLS_VERSION, 771},
                       {PFA_KEY_WIN_SID, 0x01020304}};
  EXPECT_EQ(got.values, want);
}

TEST_F(TableAttrTest, BadOlderTableImagesAddNoTable) {
  struct Case {
    const char* what;
    pfa_table_attr attr;
    bool sid;
    size_t cut;  // bytes taken off the image (its length word follows)
    int rc;
  };
  const Case cases[] = {
      {"selector 7", AppAttr(80, PFA_TBL_KIND_APP, 7), false, 0, 45},
      {"SID of kind 0", SidAttr(PFA_TBL_KIND_APP), true, 0, EINVAL},
      {"last element cut", SidAttr(), true, 2, EINVAL},
  };
  for (const Case& c : cases) {
    OldTableImage img;
    // A good attribute goes first, so the import meets the bad one after it has already read a
    // usable entry, and still must not leave a table.
    img.Attr(AppAttr(1003321), false);
    img.Attr(c.attr, c.sid);
    Bytes buf = img.Build("bad");
    // The image ends with the 3-byte family element, so a cut of 2 leaves only its tag.
    buf.resize(buf.size() - c.cut);
    uint32_t total = uint32_t(buf.size());
    // The total is made to agree with the shortened image, while the record's own length still
    // claims the two missing bytes. The refusal thus has to come from reading the record, not from
    // a wrong total.
    memcpy(buf.data() + 4, &total, 4);
    rw_wlock(&kif()->lock);
    int rc = pfr_import_tlv_tables(kif(), buf.data(), buf.size());
    pfr_table rec = TableRec("bad");
    pfr_ktable* kt = pfr_lookup_table(kif(), &rec);
    rw_wunlock(&kif()->lock);
    EXPECT_EQ(rc, c.rc) << c.what;
    // The pointer is only compared with null here, since the lock that protects the table has been
    // released.
    EXPECT_EQ(kt, nullptr) << c.what;
  }
}

}  // namespace
}  // namespace lumo::testing
