// The saved state's byte forms: what the writer lays down byte for byte,
// and the reader's refusal of lengths that run past the record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnl2_staterec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns written-out hex into bytes, two digits at a time. A space is skipped only between pairs,
// so "0a 0b" gives two bytes, while a space inside a pair would shift what follows. A lone last
// digit is read as a byte of its own, and text that is not hex makes std::stoul throw.
Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// The one endpoint that the writer stores and the reader must give back. The words are
// little-endian in the record, so ip 0x02000a0a comes out as 0a 0a 00 02, and label 0x1234 as 34
// 12 00 00. The three bfd words not set here stay zero and appear as zeros in the golden bytes.
GNL2_SavedVTEP Vtep() {
  GNL2_SavedVTEP v{};
  v.ip = 0x02000a0a;  // 10.10.0.2 in network order
  for (int i = 0; i < 6; ++i) v.mac[i] = static_cast<uint8_t>(0x10 + i);
  v.label = 0x1234;
  v.segmentID = 0x00000a0a;  // 10.10.0.0
  v.encapType = 2;
  v.bfd[0] = 128;
  v.bfd[1] = 4;
  v.bfd[2] = 0x5;
  return v;
}

// A network section (VNI 5001) with a group label, one endpoint and one MAC
// entry, then a group section, behind the version word.
TEST(StateRecord, WriterLaysDownTheGoldenBytes) {
  // The sum is exactly what the sections below take: version 4, section header 24, label 8 + 4,
  // endpoint 8 + 46, MAC entry 8 + 16, second header 24 and its payload 400, 542 in all. The 0xee
  // filling makes a byte the writer forgets to set show up in the comparison.
  Bytes buf(4 + 24 + 12 + 8 + 46 + 8 + 16 + 24 + 400, 0xee);
  GNL2_StateWriter w;
  GNL2_StateWriterInit(&w, buf.data(), static_cast<uint32_t>(buf.size()));
  GNL2_PutU32(buf.data(), GNL2_STATE_VERSION);
  // Init starts the writer at the front of the buffer and the version word is put there by hand,
  // so used has to be moved past it or the first section would overwrite it.
  w.used = 4;
  const uint32_t vni = 5001, label = 7;
  ASSERT_TRUE(GNL2_StateBeginSection(&w, GNL2_SEC_NETWORK, reinterpret_cast<const uint8_t*>(&vni), 4));
  uint8_t* d = GNL2_StateBeginSub(&w, GNL2_SUB_VG_LABEL, 4);
  GNL2_PutU32(d, label);
  GNL2_StateEndSub(&w, d, 4);
  d = GNL2_StateBeginSub(&w, GNL2_SUB_VTEPS, 46);
  GNL2_StateWriteVTEP(d, Vtep());
  GNL2_StateEndSub(&w, d, 46);
  d = GNL2_StateBeginSub(&w, GNL2_SUB_BTES, 16);
  // 6 + 6 + 4 bytes, the 16 that were asked for.
  const Bytes bte = Hex("020000002001 020000000b01 0a090002");
  std::copy(bte.begin(), bte.end(), d);
  GNL2_StateEndSub(&w, d, 16);
  GNL2_StateKeepSection(&w);
  // A section begun and dropped leaves nothing.
  ASSERT_TRUE(GNL2_StateBeginSection(&w, GNL2_SEC_ROUTING_DOMAIN, Hex("00112233445566778899aabbccddeeff").data(), 16));
  // After the drop the group section must start where this one did. The dropped key had 16
  // non-zero bytes and the next has 4, so the zeros expected after label 7 also show that key
  // padding is written and not assumed.
  GNL2_StateDropSection(&w);
  ASSERT_TRUE(GNL2_StateBeginSection(&w, GNL2_SEC_VGROUP, reinterpret_cast<const uint8_t*>(&label), 4));
  d = GNL2_StateBeginSub(&w, GNL2_SUB_VG_DATA, 392);
  ASSERT_NE(d, nullptr);
  std::fill(d, d + 392, 0);
  d[0] = 7;
  GNL2_StateEndSub(&w, d, 392);
  GNL2_StateKeepSection(&w);
  // The buffer is full to the last byte, so a dropped section that still took space would fail
  // here or earlier.
  ASSERT_EQ(w.used, buf.size());

  const Bytes want = Hex(
      "00000000"                                   // version
      "00000000 89130000 000000000000000000000000"  // type 0, key: VNI 5001
      "5a000000"                                   // payload 90
      "04000000 04000000 07000000"                 // subtype 4: label 7
      "00000000 2e000000"                          // subtype 0: 46 bytes
      "0a0a0002 101112131415 34120000 0a0a0000 02000000"
      " 80000000 04000000 05000000 00000000 00000000 00000000"
      "01000000 10000000 020000002001 020000000b01 0a090002"  // subtype 1
      "02000000 07000000 000000000000000000000000 90010000"  // type 2, label 7, payload 400
      "06000000 88010000 07");
  ASSERT_GE(buf.size(), want.size());
  // Compares the first 151 bytes, up to the first byte of the group data. The 391 zeros after it
  // are left out.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + want.size()), want);

  // Read back: the same sections, subsections and endpoint.
  GNL2_StateCursor c{buf.data() + 4, static_cast<uint32_t>(buf.size() - 4)};
  GNL2_StateSection s;
  ASSERT_TRUE(GNL2_StateNextSection(&c, &s));
  EXPECT_EQ(s.type, GNL2_SEC_NETWORK);
  EXPECT_EQ(GNL2_GetU32(s.key), 5001u);
  // The section's size counts its own 24-byte header as well as the payload: 24 + 12 + 54 + 24 =
  // 114.
  EXPECT_EQ(s.size, 24u + 90);
  std::vector<uint32_t> subtypes;
  GNL2_StateSub sub;
  while (GNL2_StateNextSub(&s.payload, &sub)) {
    subtypes.push_back(sub.subtype);
    if (sub.subtype == GNL2_SUB_VTEPS) {
      GNL2_SavedVTEP v;
      GNL2_StateReadVTEP(sub.data, &v);
      const GNL2_SavedVTEP e = Vtep();
      EXPECT_EQ(v.ip, e.ip);
      EXPECT_EQ(std::memcmp(v.mac, e.mac, 6), 0);
      EXPECT_EQ(v.label, e.label);
      EXPECT_EQ(v.segmentID, e.segmentID);
      EXPECT_EQ(v.encapType, e.encapType);
      EXPECT_EQ(std::memcmp(v.bfd, e.bfd, sizeof v.bfd), 0);
    }
  }
  // Subsections come back in the order they were written, not sorted by subtype.
  EXPECT_EQ(subtypes, (std::vector<uint32_t>{4, 0, 1}));
  ASSERT_TRUE(GNL2_StateNextSection(&c, &s));
  EXPECT_EQ(s.type, GNL2_SEC_VGROUP);
  EXPECT_FALSE(GNL2_StateNextSection(&c, &s));
}

TEST(StateRecord, WriterNeverPassesTheBuffer) {
  Bytes buf(40, 0);
  GNL2_StateWriter w;
  // The writer is told 30 although 40 bytes are there, so a write past its limit lands in memory
  // the test owns and can inspect. The section header takes 24 and leaves 6, too few even for a
  // subsection's 8-byte header.
  GNL2_StateWriterInit(&w, buf.data(), 30);
  const uint32_t vni = 1;
  ASSERT_TRUE(GNL2_StateBeginSection(&w, GNL2_SEC_NETWORK, reinterpret_cast<const uint8_t*>(&vni), 4));
  EXPECT_EQ(GNL2_StateBeginSub(&w, GNL2_SUB_VTEPS, 46), nullptr);
  // In 32 bits 24 + 8 + 0xfffffffc comes to 28, which would seem to fit in 30.
  EXPECT_EQ(GNL2_StateBeginSub(&w, GNL2_SUB_VG_LABEL, 0xfffffffcu), nullptr) << "a length that would wrap";
  EXPECT_FALSE(GNL2_StateBeginSection(&w, GNL2_SEC_NETWORK, reinterpret_cast<const uint8_t*>(&vni), 4));
  EXPECT_EQ(buf[30], 0);
}

// Hostile lengths: each walk stops at what the record really holds.
TEST(StateRecord, LengthsPastTheRecordEndTheWalk) {
  // The counts are what the walks may hand out before they stop. A section can count while its
  // subsection does not: a payload of 12 that is present is a good section, but a subsection in it
  // claiming 5 bytes with 4 left is refused.
  struct Case {
    const char* what;
    std::string hex;
    uint32_t sections, subsections, rcvrEntries;
  } cases[] = {
      {"empty", "", 0, 0, 0},
      {"header cut short", "00000000 01000000", 0, 0, 0},
      {"payload past the end", "00000000 00000000000000000000000000000000 09000000 00000000", 0, 0, 0},
      {"payload of all ones", "00000000 00000000000000000000000000000000 ffffffff", 0, 0, 0},
      {"subsection past its payload",
       "00000000 00000000000000000000000000000000 0c000000 00000000 05000000 aabbccdd", 1, 0, 0},
      {"subsection of all ones", "00000000 00000000000000000000000000000000 08000000 00000000 ffffffff", 1, 0, 0},
      {"receivers counting past the end",
       "01000000 00000000000000000000000000000000 11000000 07000000 09000000 e0000001 00 02000000", 1, 1, 0},
      {"receivers whose count wraps in 32 bits",
       "01000000 00000000000000000000000000000000 13000000 07000000 0b000000 e0000001 00 a737bd69 0000", 1, 1, 0},
      {"two empty sections",
       "00000000 00000000000000000000000000000000 00000000 02000000 00000000000000000000000000000000 00000000", 2, 0,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes rec = Hex(k.hex);
    GNL2_StateCursor c{rec.data(), static_cast<uint32_t>(rec.size())};
    GNL2_StateSection s;
    uint32_t sections = 0, subs = 0, entries = 0;
    while (GNL2_StateNextSection(&c, &s)) {
      ++sections;
      GNL2_StateSub sub;
      while (GNL2_StateNextSub(&s.payload, &sub)) {
        ++subs;
        // Whatever length the record claims, a subsection that is handed out must end inside the
        // bytes that were passed in.
        EXPECT_LE(sub.data + sub.len, rec.data() + rec.size());
        // Receiver lists have counts of their own inside the subsection, so they get a third walk,
        // bounded by the subsection and not by the record.
        if (sub.subtype != GNL2_SUB_MCAST_RCVRS) continue;
        GNL2_StateCursor rc{sub.data, sub.len};
        GNL2_StateRcvrs r;
        while (GNL2_StateNextRcvrs(&rc, &r)) entries += r.count;
      }
    }
    EXPECT_EQ(sections, k.sections);
    EXPECT_EQ(subs, k.subsections);
    EXPECT_EQ(entries, k.rcvrEntries);
  }
}

// A port record is 8 bytes, an id and a count, followed by 16 bytes for each counted entry. One
// entry needs 24 bytes, so 20 are refused. A count of 0x10000000 times 16 is 0 in 32 bits and must
// be refused too, not taken for an empty list.
TEST(StateRecord, PortRecordSizeHoldsItsCount) {
  struct Case {
    std::string hex;
    bool fits;
  } cases[] = {
      {"", false},
      {"89130000 0000", false},
      {"89130000 00000000", true},
      {"89130000 01000000 020000002001020000000b01", false},
      {"89130000 01000000 020000002001020000000b01 0a090002", true},
      {"89130000 00000010 020000002001020000000b01 0a090002", false},  // 16 * count wraps in 32 bits
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hex);
    const Bytes rec = Hex(k.hex);
    uint32_t id = 0, count = 0;
    // The empty record is passed as a null pointer with size 0, so the size has to be looked at
    // before the bytes are.
    EXPECT_EQ(GNL2_StatePortRecordFits(rec.empty() ? nullptr : rec.data(), static_cast<uint32_t>(rec.size()), &id, &count),
              k.fits);
  }
}

}  // namespace
