// The overlay channel's framing: messages as the agent sends them, byte by
// byte, and the receive check that keeps every read inside the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gnl2_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns a row of hex text into bytes, two digits at a time. Spaces may stand only between whole
// bytes, since a pair is cut out by position and not by digit count. Text that is not hex makes
// std::stoi throw, which fails the test.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // "0d" gives 13; the index then moves by two, past both digits.
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A message of `type` around `body`, its length field right.
Bytes Msg(uint16_t type, const Bytes& body) {
  // Sized once: GCC 12 at -O3 misreads the growth of a 4-byte vector.
  Bytes m(4 + body.size());
  // An empty body still leaves four bytes, so both header fields have room.
  gnl2wire::Put16(m.data(), type);
  std::copy(body.begin(), body.end(), m.begin() + 4);
  // The length counts the header too: a 9-byte body gives 13, sent as 000d. The cast keeps 16
  // bits, so a body must stay under 65532 bytes.
  gnl2wire::Put16(m.data() + 2, static_cast<uint16_t>(m.size()));
  return m;
}

// Same layout as a message: type, then a length that includes these four bytes, then the value. A
// 5-byte session value makes a TLV of 9, and Msg around it makes 13.
Bytes Tlv(uint16_t type, const Bytes& value) {
  Bytes t(4 + value.size());
  gnl2wire::Put16(t.data(), type);
  gnl2wire::Put16(t.data() + 2, static_cast<uint16_t>(t.size()));
  std::copy(value.begin(), value.end(), t.begin() + 4);
  return t;
}

// Joins the parts in the order given, which matters for update TLVs: deleted entries must come
// before added ones.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Passes the vector's real size as the received length, so a length field that disagrees with the
// bytes is refused. Null means accepted; otherwise the text gives the reason.
const char* Check(const Bytes& m) { return gnl2wire::ValidateMessage(m.data(), static_cast<uint32_t>(m.size())); }

// Whole messages as the agent puts them on the channel.
struct Golden {
  const char* name;
  const char* hex;
};
// Other tests pick rows by position: 4 is the session open, 8 the six parameters, 10 the VTEP
// membership update. Add new rows at the end, or correct those indexes as well.
const Golden kGolden[] = {
    {"VNI membership join of VNI 5001 in instance 7", "0003 000d 00000007 00001389 01"},
    {"link up with one network, both proxies", "0004 000f 00000007 00 00001389 01 01"},
    {"link down, no entries", "0004 0009 00000007 01"},
    {"state query", "000b 0008 0001 0004"},
    {"session open, session 0x01020304", "000d 000d 0001 0009 01 01020304"},
    {"routing domain join (global)",
     "000e 001a 00000007 01 00112233445566778899aabbccddeeff 01"},
    {"global replication on", "0010 0009 00000007 01"},
    {"controller IP 10.0.0.9", "03e9 0010 00000007 00001389 0a000009"},
    {"configure: the agent's six parameters",
     "0002 0028 0001 0006 0ff5 0003 0006 03e8 0004 0006 0064 0005 0006 0014 0006 0006 02d0 0007 0006 0258"},
    {"configure: ARP proxy of VNI 5001", "0002 0011 0102 000d 00000007 00001389 01"},
    // one VTEP deleted, one added: 192.0.2.1 label 5 segment 192.0.2.0, VXLAN.
    {"update: VTEP membership 1 deleted 1 added",
     "0005 0038 0005 0034 00000007 00001389 0001"
     " c0000201 00000005 c0000200 020000000001 00"
     " c0000202 00000006 c0000200 020000000002 00"},
    {"update: VM MAC, one entry behind 192.0.2.2",
     "0005 0026 0004 0022 00000007 00001389 0000 02000000aa01 020000000002 c0000202 00000000"},
    {"update: ARP, one entry", "0005 0024 0006 0020 00000007 00001389 0a000001 c0000202 02000000aa01 020000000002"},
    {"update: VTEP group with one member",
     "0005 0028 000c 0024 00000007 0000 0001 00000009 01 00 00 01 00000005 c0000202 020000000002 00 00"},
    {"update: group references, one unref one ref", "0005 001a 000e 0016 00000007 00001389 0001 00000003 00000009"},
    {"update: unknown TLV skipped whole", "0005 000a 0063 0006 abcd"},
};

TEST(Gnl2Wire, GoldenMessagesPass) {
  for (const Golden& g : kGolden) {
    Bytes m = Hex(g.hex);
    // The reason is printed on failure, with an empty string in place of null.
    EXPECT_EQ(Check(m), nullptr) << g.name << ": " << (Check(m) ? Check(m) : "");
  }
}

TEST(Gnl2Wire, BuiltMessagesMatchTheirBytes) {
  // A VTEP membership update built field by field gives the golden bytes.
  Bytes entryDel = Hex("c0000201 00000005 c0000200 020000000001 00");
  Bytes entryAdd = Hex("c0000202 00000006 c0000200 020000000002 00");
  // 4 + 4 + 4 + 6 + 1 = 19 bytes. This ties the hex text to the constant that the entry arithmetic
  // divides by, and stops the test if they differ.
  ASSERT_EQ(entryDel.size(), GNL2_VTEP_ENTRY_LEN);
  // The 0001 that ends the head is the delete count, so the first entry is the deleted one. The
  // lengths nest: 10 + 2 * 19 = 48 bytes of value, 52 (0034) for the TLV, 56 (0038) for the
  // message.
  Bytes m = Msg(GNL2_MSG_UPDATE, Tlv(GNL2_TLV_VTEP_MEMBERS, Cat({Hex("00000007 00001389 0001"), entryDel, entryAdd})));
  EXPECT_EQ(m, Hex(kGolden[10].hex));
  Bytes s = Msg(GNL2_MSG_SESSION_CTRL, Tlv(GNL2_SESSION_TLV, Hex("01 01020304")));
  EXPECT_EQ(s, Hex(kGolden[4].hex));
}

TEST(Gnl2Wire, EntryCountsFollowTheTlvLength) {
  struct Case {
    const char* name;
    uint16_t type;
    const char* tlv;
    // Expected results: the offset of the first entry from the start of the TLV, its 4-byte head
    // included, then the deleted and added entries.
    uint32_t head, numDel, numAdd;
  };
  // The partial row shows the rounding: 25 bytes less a head of 14 leave 11, which is one 10-byte
  // entry and a spare byte.
  const Case cases[] = {
      {"VTEP members", GNL2_TLV_VTEP_MEMBERS,
       "0005 0034 00000007 00001389 0001 c0000201 00000005 c0000200 020000000001 00"
       " c0000202 00000006 c0000200 020000000002 00",
       14, 1, 1},
      {"VM IPv4, two added", GNL2_TLV_VM_IPV4, "0002 0022 00000007 00001389 0000 0a000001 02000000aa01 0a000002 02000000aa02",
       14, 0, 2},
      {"ARP has no count", GNL2_TLV_ARP, "0006 0020 00000007 00001389 0a000001 c0000202 02000000aa01 020000000002", 12, 0,
       1},
      {"a partial trailing entry is not counted", GNL2_TLV_VM_IPV4, "0002 0019 00000007 00001389 0000 0a000001 02000000aa01 ff",
       14, 0, 1},
      {"routing-domain members", GNL2_TLV_RD_VTEP_MEMBERS,
       "0009 002e 00112233445566778899aabbccddeeff 00000007 01 0000 c0000202 00000006 c0000200 020000000002 00", 27, 0,
       1},
  };
  for (const Case& c : cases) {
    Bytes t = Hex(c.tlv);
    // UpdateEntryCounts trusts the length it is passed and does not read the field, so a mistyped
    // row is caught here instead of showing up as a wrong count.
    ASSERT_EQ(gnl2wire::Be16(t.data() + 2), t.size()) << c.name;
    gnl2wire::EntryCounts counts{};
    // Must stop the case on failure, as the counts would still be the zeros set above.
    ASSERT_TRUE(gnl2wire::UpdateEntryCounts(c.type, t.data(), static_cast<uint16_t>(t.size()), &counts)) << c.name;
    EXPECT_EQ(counts.head, c.head) << c.name;
    EXPECT_EQ(counts.numDel, c.numDel) << c.name;
    EXPECT_EQ(counts.numAdd, c.numAdd) << c.name;
  }
}

TEST(Gnl2Wire, TlvWalkVisitsEachTlvOnce) {
  // Six TLVs of 6 bytes after the 4-byte header make 40, the 0028 in the row.
  Bytes m = Hex(kGolden[8].hex);
  gnl2wire::TlvWalk w = gnl2wire::TlvsOf(m.data(), static_cast<uint32_t>(m.size()));
  const uint8_t* tlv;
  uint16_t type, len;
  std::vector<uint16_t> types, values;
  while (gnl2wire::NextTlv(&w, &tlv, &type, &len)) {
    types.push_back(type);
    // Reading two bytes at offset 4 is in range because each TLV in this row carries a 2-byte
    // value.
    values.push_back(gnl2wire::Be16(tlv + 4));
  }
  // Comparing whole vectors checks the order and the number of visits as well as the contents;
  // 0ff5 is 4085 and 02d0 is 720.
  EXPECT_EQ(types, (std::vector<uint16_t>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(values, (std::vector<uint16_t>{4085, 1000, 100, 20, 720, 600}));
}

// Framing that would make a reader step past the message: each is refused.
TEST(Gnl2Wire, HostileFramingRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // To reach a check deeper in the message, a row needs a correct outer length field and a long
  // enough body; otherwise an earlier check refuses it first.
  const Case cases[] = {
      {"shorter than a header", "0005 00"},
      {"length field larger than the message", "0003 0020 00000007 00001389 01"},
      {"length field smaller than the message", "0003 000c 00000007 00001389 01"},
      {"VNI membership without its op", "0003 000c 00000007 00001389"},
      {"routing domain change cut short", "000e 0018 00000007 01 00112233445566778899aabbccddee"},
      {"controller IP without its address", "03e9 000c 00000007 00001389"},
      {"TLV length past the message", "0005 000c 0004 0040 00000007"},
      {"TLV length under its own head", "0005 000c 0004 0002 00000007"},
      {"trailing bytes that are no TLV", "0005 0007 000000"},
      {"session TLV longer than the message", "000d 000d 0001 0020 01 01020304"},
      {"session TLV shorter than its op and ID", "000d 000d 0001 0005 01 01020304"},
      {"configure item shorter than its value", "0002 0009 0001 0005 0f"},
      {"numDel larger than the entries", "0005 0025 0005 0021 00000007 00001389 0002 c0000201 00000005 c0000200 020000000001 00"},
      {"update head cut short", "0005 0010 0005 000c 00000007 00001389"},
      {"VTEP group member count past the TLV",
       "0005 0028 000c 0024 00000007 0000 0001 00000009 01 00 00 02 00000005 c0000202 020000000002 00 00"},
      {"VTEP group records counted but absent", "0005 0014 000c 0010 00000007 0000 0003 00000009"},
      {"VTEP group delete IDs past the TLV", "0005 0014 000c 0010 00000007 0005 0000 00000009"},
      {"group references past the TLV", "0005 001a 000e 0016 00000007 00001389 0009 00000003 00000009"},
      {"routing-domain list head cut short", "0005 000c 000a 0008 00000007"},
      {"routing-domain VTEP numDel past the TLV",
       "0005 0032 0009 002e 00112233445566778899aabbccddeeff 00000007 00 0002 c0000201 00000005 c0000200 020000000001 00"},
      {"BFD sessions numDel past the TLV",
       "0005 002a 000b 0026 00000007 0002 0a090001 c0000205 00001389 00000000000000000000000000000000"},
      {"BFD sessions head cut short", "0005 000d 000b 0009 00000007 00"},
      {"global replication change without its flag", "0010 0008 00000007"},
      {"routing-domain configure item cut short", "0002 0018 0103 0014 00000007 00001389 0000000000000001"},
      {"BFD configure item cut short", "0002 000c 0008 0008 00000001"},
  };
  for (const Case& c : cases) {
    Bytes m = Hex(c.hex);
    // Any reason counts as a refusal. The text is not compared, so a row can pass through a
    // different check than its name says.
    EXPECT_NE(Check(m), nullptr) << c.name;
  }
}

}  // namespace
