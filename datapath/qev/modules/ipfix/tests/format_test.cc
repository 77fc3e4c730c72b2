// What the IPFIX module writes: the sixteen templates against their table,
// record bytes, the padded virtual observation id, message packing, the
// sampler and the checks of the port property.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/testing/hex.h"
#include "ipfix_format.h"
#include "ipfix_prop.h"
#include "ipfix_sampler.h"
#include "ozn_ipfix.h"

namespace ozn::ipfix {
namespace {

using ozn::testing::ToHex;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{Be16(p)} << 16 | Be16(p + 2); }

// Checks TemplateOf against literal numbers, so a field added or dropped in the module shows here.
// The field count includes the variable-length observation id, while the record length leaves it
// out: template 256 has 22 fields, and its 72 bytes cover the other 21.
TEST(TemplateTest, EveryTemplateHasItsFieldCountAndRecordLength) {
  const struct {
    uint16_t id;
    uint16_t fields;
    uint16_t length;
  } table[kFlowTypes] = {{256, 22, 72}, {257, 26, 84},  {258, 19, 68}, {259, 24, 80}, {260, 22, 96},  {261, 26, 108},
                         {262, 19, 92}, {263, 24, 104}, {264, 18, 68}, {265, 25, 84}, {266, 16, 64},  {267, 23, 80},
                         {268, 18, 92}, {269, 25, 108}, {270, 16, 88}, {271, 23, 104}};
  for (uint32_t t = 0; t < kFlowTypes; ++t) {
    SCOPED_TRACE(table[t].id);
    const Template& tpl = TemplateOf(t);
    EXPECT_EQ(tpl.id, table[t].id);
    EXPECT_EQ(tpl.flowType, t);
    EXPECT_EQ(tpl.fieldCount, table[t].fields);
    EXPECT_EQ(tpl.recordLength, table[t].length);
    EXPECT_EQ(tpl.recordLength % 4, 0);
  }
}

// Reads a template set back: per template its id, field count and the sum
// of its fixed field lengths; enterprise fields must carry 32473.
struct ReadTemplate {
  uint16_t id, fields, fixed;
  bool hasObs;
};
// The length in the set header counts its own 4 bytes, so reading starts at 4 and runs until len.
// Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<ReadTemplate> ReadTemplateSet(const uint8_t* p, uint32_t len) {
  std::vector<ReadTemplate> out;
  EXPECT_EQ(Be16(p), kTemplateSetID);
  EXPECT_EQ(Be16(p + 2), len);
  for (uint32_t at = 4; at < len;) {
    ReadTemplate t{Be16(p + at), Be16(p + at + 2), 0, false};
    at += 4;
    for (uint16_t f = 0; f < t.fields; ++f) {
      uint16_t id = Be16(p + at), flen = Be16(p + at + 2);
      at += 4;
      // The top bit of the element id marks an enterprise field, whose specifier takes 8 bytes
      // instead of 4 because the enterprise number follows the length.
      if (id & 0x8000) {
        EXPECT_EQ(Be32(p + at), kEnterprise);
        at += 4;
        EXPECT_TRUE((id & 0x7fff) >= 880 && (id & 0x7fff) <= 898) << id;
      }
      if (flen == kVariableLength) {
        EXPECT_EQ(id, 0x8000 | 898);
        t.hasObs = true;
      } else {
        t.fixed = static_cast<uint16_t>(t.fixed + flen);
      }
    }
    out.push_back(t);
  }
  return out;
}

TEST(TemplateTest, TemplateSetsOfBothDatapathsWithAndWithoutTheObservationID) {
  uint8_t buf[kMaxMessage];
  for (bool enhanced : {false, true}) {
    for (bool withObs : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "enhanced " << enhanced << " obs " << withObs);
      uint32_t len = EncodeTemplateSet(enhanced, withObs, buf);
      ASSERT_LE(len + kMessageHeader, kMaxMessage);
      auto read = ReadTemplateSet(buf, len);
      ASSERT_EQ(read.size(), 8u);
      for (uint32_t i = 0; i < 8; ++i) {
        // Flow types 0 to 7 belong to the standard datapath and 8 to 15 to the enhanced one, so
        // the enhanced runs expect ids 264 to 271.
        const Template& tpl = TemplateOf((enhanced ? 8 : 0) + i);
        EXPECT_EQ(read[i].id, tpl.id);
        EXPECT_EQ(read[i].fields, withObs ? tpl.fieldCount : tpl.fieldCount - 1);
        EXPECT_EQ(read[i].fixed, tpl.recordLength);
        EXPECT_EQ(read[i].hasObs, withObs);
      }
    }
  }
  // Without an id the standard templates have these many fields.
  uint32_t len = EncodeTemplateSet(false, false, buf);
  std::vector<uint16_t> fields;
  for (auto& t : ReadTemplateSet(buf, len)) fields.push_back(t.fields);
  EXPECT_EQ(fields, (std::vector<uint16_t>{21, 25, 18, 23, 21, 25, 18, 23}));
}

TEST(RecordTest, PaddedLengthKeepsRecordsOnFourByteBoundaries) {
  // The encoded id has a length prefix, one octet for a padded length below 255 and otherwise
  // three, and prefix plus id must be a multiple of four. So 5 is padded to 7 and takes 8. An id
  // of 252 would be padded to 255, which needs the longer prefix, so it goes to 257 and takes 260.
  // Length 0 encodes to nothing at all.
  const struct {
    uint32_t len, padded, encoded;
  } cases[] = {{0, 0, 0},       {1, 3, 4},       {5, 7, 8},       {8, 11, 12},     {251, 251, 252},
               {252, 257, 260}, {254, 257, 260}, {255, 257, 260}, {256, 257, 260}, {258, 261, 264},
               {1321, 1321, 1324}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(ObsPaddedLength(c.len), c.padded);
    EXPECT_EQ(ObsEncodedLength(c.len), c.encoded);
    EXPECT_EQ(c.encoded % 4, 0u);
  }
  // The longest id still fits one message with the longest record.
  EXPECT_EQ(RecordLength(5, IPFIX_MAX_VIRTUAL_OBS_LEN), kMaxMessage - kMessageHeader - kSetHeader);
  // With the 108-byte record the longest id takes 1324 encoded bytes, and 16 + 4 + 108 + 1324 is
  // 1452, a full message. One octet more is rounded up by a whole four, so it cannot fit.
  EXPECT_GT(RecordLength(5, IPFIX_MAX_VIRTUAL_OBS_LEN + 1), kMaxMessage - kMessageHeader - kSetHeader);
}

IpfixFlowData TcpFlow() {
  IpfixFlowData fd{};
  fd.srcIPv4 = 0x0a000001;
  fd.dstIPv4 = 0x0a000002;
  fd.srcPort = 1234;
  fd.dstPort = 80;
  fd.protocol = 6;
  fd.tcpFlags = 0x18;
  fd.tos = 0x10;
  fd.ttl = 64;
  fd.direction = 1;
  fd.segmentID = 0x01000000000abcdeull;
  fd.ingressKind = kKindVnic;
  fd.egressKind = kKindUplink;
  fd.overlay = 1;
  fd.octets = 1000;
  fd.packets = 2;
  fd.endReason = kEndIdle;
  return fd;
}

TEST(RecordTest, IPv4TcpRecordBytes) {
  RecordContext ctx;
  ctx.ingressInterface = 7;
  ctx.egressInterface = 9;
  ctx.startMs = 1700000000000;
  ctx.endMs = 1700000000500;
  uint8_t out[128];
  // The filler reveals a zero byte that EncodeRecord failed to write, and lets the check of
  // out[72] see a write past the end.
  std::memset(out, 0xaa, sizeof out);
  IpfixFlowData fd = TcpFlow();
  ASSERT_EQ(EncodeRecord(fd, ctx, out), 72u);
  EXPECT_EQ(ToHex(out, 72, " "),
            ToHex(ozn::testing::FromHex("0a000001 0a000002"
                                        "00000000000003e8 0000000000000002"
                                        "0000018bcfe56800 0000018bcfe569f4"
                                        "04d2 0050 00000007 00000009"
                                        "01000000000abcde"
                                        "06 01 18 10 40 01"  // protocol, reason, flags, class, ttl, direction
                                        "0002 0001 01"       // kinds, overlay
                                        "00"),               // padding
                  " "));
  EXPECT_EQ(out[72], 0xaa) << "nothing written past the record";

  // A 5-byte id: octet 7, the id, two zero bytes, before the padding octet.
  const uint8_t id[5] = {'v', 'o', 'b', 's', '1'};
  ctx.obsID = id;
  ctx.obsLen = 5;
  ASSERT_EQ(EncodeRecord(fd, ctx, out), 80u);
  // The id field goes in at offset 71 and takes 1 + 5 + 2 = 8 bytes, which moves the padding octet
  // from 71 to 79 and the length from 72 to 80.
  EXPECT_EQ(ToHex(out + 71, 9), "07766f6273310000" "00");

  // Counts are scaled by the sampling rate.
  ctx.obsLen = 0;
  // A rate of 50000 in 100000 doubles the counts: 3 packets become 6 and 1000 octets become 2000,
  // 0x7d0. The octets come before the packets in the record.
  ctx.samplingRate = 50000;
  fd.packets = 3;
  EncodeRecord(fd, ctx, out);
  EXPECT_EQ(ToHex(out + 16, 8), "0000000000000006");
  EXPECT_EQ(ToHex(out + 8, 8), "00000000000007d0");
}

// The two class fields get different values, so a template that reads the wrong one is caught.
// Offset 63 for type 0 is the octet that holds 0x10 in the byte test above.
TEST(RecordTest, ClassOfServiceIsTrafficClassOnlyForTheIPv6Templates) {
  IpfixFlowData fd = TcpFlow();
  fd.tos = 0x11;
  fd.trafficClass = 0x22;
  RecordContext ctx;
  uint8_t out[256];
  // 256 and 257: type of service; 260 and 261 (encapsulated IPv6 over IPv4
  // too): traffic class. The byte sits at a template-specific place.
  const struct {
    uint32_t type;
    uint32_t at;
    uint8_t value;
  } cases[] = {{0, 63, 0x11}, {1, 55, 0x11}, {4, 87, 0x22}, {5, 55, 0x22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fd.flowType = c.type;
    EncodeRecord(fd, ctx, out);
    EXPECT_EQ(out[c.at], c.value);
  }
}

struct Sent {
  std::vector<uint8_t> bytes;
  uint32_t records;
};

// Runs records, given as flow type and count, through one writer for domain 77. The callback
// copies the message because the writer has a single buffer for the whole run, with kStaging bytes
// left free in front of the pointer it gets.
std::vector<Sent> Pack(const std::vector<std::pair<uint32_t, uint32_t>>& records, uint32_t obsLen = 0) {
  std::vector<Sent> sent;
  uint8_t buf[kStaging + kMaxMessage];
  DataMessageWriter w(buf + kStaging, 77, [&](uint8_t* msg, uint32_t len, uint32_t n) {
    sent.push_back({std::vector<uint8_t>(msg, msg + len), n});
  });
  std::vector<uint8_t> obs(obsLen, 'x');
  for (auto [type, count] : records) {
    IpfixFlowData fd{};
    fd.flowType = type;
    RecordContext ctx;
    ctx.obsID = obs.data();
    ctx.obsLen = obsLen;
    uint32_t len = RecordLength(type, obsLen);
    for (uint32_t i = 0; i < count; ++i) {
      // Reserve is given the full length, id included, since that decides whether the record still
      // fits the message; Commit follows once the record is written in place.
      uint8_t* at = w.Reserve(type, len);
      EXPECT_EQ(EncodeRecord(fd, ctx, at), len);
      w.Commit();
    }
  }
  // Sends the message still being filled; without it the last 5 of 43 records would be missing.
  w.Finish();
  return sent;
}

// Set ids and record counts of one message, checking the set lengths.
std::vector<std::pair<uint16_t, uint32_t>> Sets(const std::vector<uint8_t>& m) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  EXPECT_EQ(Be16(m.data()), kIpfixVersion);
  EXPECT_EQ(Be16(m.data() + 2), m.size());
  EXPECT_EQ(Be32(m.data() + 12), 77u);
  EXPECT_LE(m.size(), kMaxMessage);
  for (size_t at = kMessageHeader; at < m.size();) {
    uint16_t id = Be16(&m[at]), len = Be16(&m[at + 2]);
    EXPECT_GE(id, 256);
    // The fixed length serves as the record size, so this fits messages packed without an
    // observation id; with one, the division would leave a remainder or give a wrong count.
    uint32_t rl = TemplateOf(id - 256u).recordLength;
    EXPECT_EQ((len - 4u) % rl, 0u) << "set " << id;
    out.emplace_back(id, (len - 4u) / rl);
    at += len;
  }
  return out;
}

TEST(MessageTest, NineteenRecordsOfSeventyTwoBytesFillAMessage) {
  // 19 records make 16 + 4 + 1368 = 1388 bytes and a twentieth would make 1460, over the 1452 of a
  // message.
  auto sent = Pack({{0, 43}});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].records, 19u);
  EXPECT_EQ(sent[1].records, 19u);
  EXPECT_EQ(sent[2].records, 5u);
  EXPECT_EQ(sent[0].bytes.size(), 16u + 4 + 19 * 72);
  EXPECT_EQ(Sets(sent[0].bytes), (std::vector<std::pair<uint16_t, uint32_t>>{{256, 19}}));
  EXPECT_EQ(Sets(sent[2].bytes), (std::vector<std::pair<uint16_t, uint32_t>>{{256, 5}}));
}

TEST(MessageTest, TypesShareAMessageInTypeOrderUntilItIsFull) {
  // 10 IPv4 TCP (72) + 3 IPv6 (96): 16 + 4 + 720 + 4 + 288 fits.
  auto sent = Pack({{0, 10}, {4, 3}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Sets(sent[0].bytes), (std::vector<std::pair<uint16_t, uint32_t>>{{256, 10}, {260, 3}}));
  // 18 IPv4 records leave 136 bytes: room for a set with one IPv6 record,
  // after which the message cannot take another and goes out.
  sent = Pack({{0, 18}, {4, 2}});
  ASSERT_EQ(sent.size(), 2u);
  // 1316 bytes plus a 4-byte set header and 96 make 1416, which leaves 36, too little for the
  // second IPv6 record.
  EXPECT_EQ(Sets(sent[0].bytes), (std::vector<std::pair<uint16_t, uint32_t>>{{256, 18}, {260, 1}}));
  EXPECT_EQ(Sets(sent[1].bytes), (std::vector<std::pair<uint16_t, uint32_t>>{{260, 1}}));
  // The longest record with the longest id takes a message of its own.
  sent = Pack({{5, 2}}, IPFIX_MAX_VIRTUAL_OBS_LEN);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), kMaxMessage);
  EXPECT_TRUE(Pack({}).empty()) << "no records, no message";
}

TEST(SamplerTest, RatesBecomePeriodsOrSpreadMaps) {
  Sampler s;
  EXPECT_FALSE(SamplerProgram(&s, 0));
  EXPECT_FALSE(SamplerProgram(&s, 100001));
  const struct {
    uint32_t rate;
    // Rates 50 and 99 use periods of 2000 and 1010, so 4000 packets begin 2 and 4 periods. Rate
    // 1000 has 10 bits in 1024: three full rounds give 30, and the remaining 928 positions hold
    // all 10 again, 40 in total. The tolerance below absorbs the rounding in these formulas.
    uint32_t taken;  // of 4000 packets
  } cases[] = {{100000, 4000}, {50, 2}, {99, 4}, {1000, 10 * 4000 / 1024 + 1}, {50000, 512 * 4000 / 1024 - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_TRUE(SamplerProgram(&s, c.rate));
    uint32_t taken = 0;
    for (int i = 0; i < 4000; ++i) taken += SamplerTake(&s, kHookInput);
    EXPECT_NEAR(taken, c.taken, 2);
  }
  // Rate 1000: 10 bits, evenly spread, starting with bit 0.
  ASSERT_TRUE(SamplerProgram(&s, 1000));
  std::vector<uint32_t> bits;
  for (uint32_t i = 0; i < 1024; ++i)
    if (SamplerTake(&s, kHookOutput)) bits.push_back(i);
  ASSERT_EQ(bits.size(), 10u);
  EXPECT_EQ(bits[0], 0u);
  for (size_t i = 1; i < bits.size(); ++i) EXPECT_EQ(bits[i] - bits[i - 1], 102u);
  // Hooks keep their own phase.
  ASSERT_TRUE(SamplerProgram(&s, 50));
  EXPECT_TRUE(SamplerTake(&s, kHookInput));
  EXPECT_TRUE(SamplerTake(&s, kHookUplinkOutput));
  EXPECT_FALSE(SamplerTake(&s, kHookInput));
}

// Builds a valid property followed by obsLen zero bytes of id. The extra bytes lengthen the buffer
// but not virtualObsLen, which gives a length that contradicts the content.
std::vector<uint8_t> Prop(uint32_t obsLen, uint32_t extra = 0) {
  std::vector<uint8_t> v(sizeof(IpfixOznPortProp) + obsLen + extra, 0);
  IpfixOznPortProp p{};
  p.idleFlowTimeout = 15;
  p.activeFlowTimeout = 60;
  p.samplingRate = 100000;
  p.collectorCount = 1;
  p.virtualObsLen = static_cast<uint16_t>(obsLen);
  std::memcpy(v.data(), &p, sizeof p);
  return v;
}

TEST(PropTest, PortPropertyChecks) {
  const char* why = nullptr;
  auto good = Prop(5);
  EXPECT_EQ(CheckPortProp(good.data(), 189, &why), HXK_OK);
  EXPECT_EQ(CheckPortProp(Prop(0).data(), 184, &why), HXK_OK);
  EXPECT_EQ(CheckPortProp(Prop(0).data(), 183, &why), HXK_BAD_PARAM);
  EXPECT_EQ(CheckPortProp(Prop(4, 2).data(), 190, &why), HXK_BAD_PARAM) << "190 bytes with virtualObsLen 4";
  auto longest = Prop(IPFIX_MAX_VIRTUAL_OBS_LEN);
  EXPECT_EQ(CheckPortProp(longest.data(), static_cast<uint32_t>(longest.size()), &why), HXK_OK);
  auto tooLong = Prop(IPFIX_MAX_VIRTUAL_OBS_LEN + 1);
  EXPECT_EQ(CheckPortProp(tooLong.data(), static_cast<uint32_t>(tooLong.size()), &why), HXK_BAD_PARAM);
  EXPECT_STREQ(why, "virtual observation id too long");

  // Overwrites one field of a property that otherwise passes, so a rejection can be put down to
  // that field. The count n must match the field's size: collectorCount is a single byte.
  auto field = [&](size_t off, const void* v, size_t n) {
    auto p = Prop(0);
    std::memcpy(p.data() + off, v, n);
    return CheckPortProp(p.data(), 184, &why);
  };
  uint32_t zero = 0, big = 100001;
  uint8_t nine = 9;
  EXPECT_EQ(field(offsetof(IpfixOznPortProp, idleFlowTimeout), &zero, 4), HXK_BAD_PARAM);
  EXPECT_EQ(field(offsetof(IpfixOznPortProp, activeFlowTimeout), &zero, 4), HXK_BAD_PARAM);
  EXPECT_EQ(field(offsetof(IpfixOznPortProp, samplingRate), &zero, 4), HXK_BAD_PARAM);
  EXPECT_EQ(field(offsetof(IpfixOznPortProp, samplingRate), &big, 4), HXK_BAD_PARAM);
  EXPECT_EQ(field(offsetof(IpfixOznPortProp, collectorCount), &nine, 1), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace ozn::ipfix
