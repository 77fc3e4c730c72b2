// Spoof guard in its two forms, created, checked, counted and removed
// through the conversion layer, and the interface's log name.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_spoofguard.h"

namespace lumo::testing {
namespace {

// Builds spoof guard requests at fixed byte offsets, creates with command 25, describes with 27,
// reads counters with 28 and removes with 26. Body writes a 12-byte head, with the MAC address at
// 0 and the record count at 8, then 144-byte records whose kind is at 0 and value at 4. Shared
// picks the form: off for the classic one, which holds a single address or set, on for the list.
// The last test is separate and sets the interface's log name with command 60.
constexpr size_t kHead = 12, kRec = 144, kCheckLen = 147468;
const uint8_t kMac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};

class SpoofGuardTest : public ConversionFixture {
 protected:
  struct Rec {
    uint16_t kind;
    std::vector<uint8_t> value;
  };
  static Rec V4(uint32_t i) { return {1, {10, 1, uint8_t(i >> 8), uint8_t(i)}}; }
  static std::vector<uint8_t> Body(const std::vector<Rec>& recs, size_t room = 0) {
    // There is room for one record even when recs is empty, so the case without an address is
    // refused for its count of 0 and not for its length.
    std::vector<uint8_t> b(kHead + kRec * std::max<size_t>({recs.size(), room, 1}));
    memcpy(b.data(), kMac, 6);
    Put<uint32_t>(b, 8, uint32_t(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i) {
      Put<uint16_t>(b, kHead + kRec * i, recs[i].kind);
      memcpy(b.data() + kHead + kRec * i + 4, recs[i].value.data(), recs[i].value.size());
    }
    return b;
  }
  std::vector<uint8_t> Check(uint32_t* status = nullptr) {
    // kCheckLen is 12 + 144 * 1024, the head and a full list. The 0xee fill shows up where the
    // command leaves a checked byte unwritten.
    std::vector<uint8_t> b(kCheckLen, 0xee);
    Reply r = Cmd(27, b);
    if (status) *status = r.status;
    EXPECT_TRUE(status || r.rc == HXK_OK);
    return b;
  }
  void Shared(bool on) {
    std::vector<uint8_t> b(4);
    b[0] = on;
    ASSERT_EQ(Cmd(44, b).rc, HXK_OK);
  }
};

TEST_F(SpoofGuardTest, ClassicFormOneAddressOrOneSet) {
  std::vector<uint8_t> one = Body({V4(7)});
  ASSERT_EQ(Cmd(25, one).rc, HXK_OK);
  std::vector<uint8_t> got = Check();
  EXPECT_EQ(0, memcmp(got.data(), kMac, 6));
  EXPECT_EQ(got[6] & 1, 1);
  EXPECT_EQ(At<uint32_t>(got, 8), 1u);
  EXPECT_EQ(At<uint16_t>(got, kHead), 1);
  EXPECT_EQ(At<uint32_t>(got, kHead + 4), At<uint32_t>(one, kHead + 4));
  EXPECT_EQ(got[kHead + 8], 0);  // the record is written whole

  // Two addresses need the list form; the setting stays as it was.
  std::vector<uint8_t> two = Body({V4(8), V4(9)});
  Reply r = Cmd(25, two);
  EXPECT_EQ(r.status, kCmdInvalidArgument);
  EXPECT_EQ(At<uint32_t>(Check(), kHead + 4), At<uint32_t>(one, kHead + 4));

  ASSERT_EQ(ReplaceTable(kif(), "guests", {AddrRec("10.9.0.1"), AddrRec("10.9.0.2")}, "", PFR_TFLAG_PERSIST), 0);
  // Kind 11 names an address set instead of an address; it replaces the single address without a
  // delete in between.
  std::vector<uint8_t> set = Body({{11, {'g', 'u', 'e', 's', 't', 's'}}});
  ASSERT_EQ(Cmd(25, set).rc, HXK_OK);
  got = Check();
  EXPECT_EQ(At<uint16_t>(got, kHead), 11);
  EXPECT_EQ(Text(got, kHead + 4, 38), "guests");

  std::vector<uint8_t> counters(56, 0xee);
  ASSERT_EQ(Cmd(28, counters).rc, HXK_OK);
  EXPECT_EQ(counters, std::vector<uint8_t>(56, 0));

  std::vector<uint8_t> del(8);
  memcpy(del.data(), kMac, 6);
  // After a delete the classic form has nothing to describe and command 27 fails, whereas the list
  // form still answers, with bit 0 of byte 6 clear.
  ASSERT_EQ(Cmd(26, del).rc, HXK_OK);
  uint32_t status = 0;
  Check(&status);
  EXPECT_EQ(status, kCmdBadState);  // nothing left to describe
}

TEST_F(SpoofGuardTest, CreateRefusals) {
  // 38 characters fill the id field and leave no byte for the NUL.
  std::vector<uint8_t> long_set = Body({{11, std::vector<uint8_t>(38, 'n')}});
  std::vector<uint8_t> cidr = Body({{5, {10, 0, 0, 0, 24}}});
  std::vector<uint8_t> empty = Body({});
  std::vector<uint8_t> short_body = Body({V4(1)});
  Put<uint32_t>(short_body, 8, 2);  // two announced, one there
  struct Case {
    const char* what;
    bool shared;
    std::vector<uint8_t>* body;
    uint32_t status;
  } cases[] = {
      {"set id without room for its NUL", false, &long_set, kCmdBadMessage},
      {"classic CIDR", false, &cidr, kCmdBadMessage},
      {"classic without an address", false, &empty, kCmdBadMessage},
      {"records past the body", false, &short_body, kCmdBufferTooSmall},
      {"list CIDR: single addresses only", true, &cidr, kCmdBadMessage},
      {"list records past the body", true, &short_body, kCmdBufferTooSmall},
  };
  for (const Case& c : cases) {
    Shared(c.shared);
    Reply r = Cmd(25, *c.body);
    EXPECT_EQ(r.rc, HXK_FAILURE) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  EXPECT_EQ(kif()->spoofguard_on, 0);
}

TEST_F(SpoofGuardTest, ListFormHoldsUpTo1024Addresses) {
  Shared(true);
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < 1024; ++i) recs.push_back(V4(i));
  // One IPv6 address, 2001:db8::5, among the IPv4 ones shows that both kinds fit in the same list.
  recs[5] = {2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}};
  std::vector<uint8_t> full = Body(recs);
  ASSERT_EQ(Cmd(25, full).rc, HXK_OK);
  EXPECT_EQ(kif()->spoofguard_on, 1);

  std::vector<uint8_t> got = Check();
  EXPECT_EQ(0, memcmp(got.data(), kMac, 6));
  EXPECT_EQ(got[6] & 1, 1);
  ASSERT_EQ(At<uint32_t>(got, 8), 1024u);
  // Records of their fixed size: GCC 12 at -O3 misreads the bound of
  // comparing vectors of bytes.
  using Record = std::array<uint8_t, kRec>;
  auto recordAt = [](const std::vector<uint8_t>& b, size_t i) {
    Record r;
    memcpy(r.data(), b.data() + kHead + kRec * i, kRec);
    return r;
  };
  ASSERT_GE(got.size(), kHead + kRec * 1024);
  // The order of the answer is not relied on. Multisets still catch a record that is lost, changed
  // or returned twice.
  std::multiset<Record> sent, back;
  for (size_t i = 0; i < 1024; ++i) {
    sent.insert(recordAt(full, i));
    back.insert(recordAt(got, i));
  }
  EXPECT_TRUE(sent == back);

  recs.push_back(V4(2000));
  std::vector<uint8_t> over = Body(recs);
  Reply r = Cmd(25, over);
  EXPECT_EQ(r.status, kCmdInvalidArgument);

  std::vector<uint8_t> del(8);
  memcpy(del.data(), kMac, 6);
  ASSERT_EQ(Cmd(26, del).rc, HXK_OK);
  EXPECT_EQ(Check()[6] & 1, 0);
  std::vector<uint8_t> counters(56, 0xee);
  ASSERT_EQ(Cmd(28, counters).rc, HXK_OK);
  EXPECT_EQ(counters, std::vector<uint8_t>(56, 0));
}

// A name longer than eight characters gives its last eight as the tag: nic-0123456789a gives
// 3456789a. With eight or fewer, as in eth12345, the tag is XXXXXXXX. A refused request leaves the
// tag alone.
TEST_F(SpoofGuardTest, InterfaceLogName) {
  struct Case {
    uint32_t type;
    std::string name;
    bool terminated;
    uint32_t status;
    const char* tag;
  } cases[] = {
      {1, "nic-0123456789a", true, kCmdOk, "3456789a"},
      {1, "vnic", true, kCmdOk, "XXXXXXXX"},
      {1, "eth12345", true, kCmdOk, "XXXXXXXX"},
      {1, "123456789", true, kCmdOk, "23456789"},
      {2, "nic-0123456789a", true, kCmdInvalidArgument, nullptr},
      {1, std::string(49, 'z'), false, kCmdInvalidArgument, nullptr},
  };
  for (const Case& c : cases) {
    memcpy(kif()->log_tag, "unset!!!", 9);
    // Both kinds of body are 53 bytes long; the unterminated name fills its 49 and leaves no NUL.
    std::vector<uint8_t> b(4 + (c.terminated ? 49 : c.name.size()));
    Put<uint32_t>(b, 0, c.type);
    PutText(b, 4, c.name);
    Reply r = Cmd(60, b);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_STREQ(kif()->log_tag, c.tag ? c.tag : "unset!!!") << c.name;
  }
}

}  // namespace
}  // namespace lumo::testing
