// Protocols, their matches, their areas in the rule record and the factory
// that reads an element back.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "lumofw/exceptions.h"
#include "lumofw/protocol.h"

namespace LumoFirewall {
namespace {

using ozn::testing::ToHex;
using Owned = std::unique_ptr<CLumoFWProtocolSpec>;

// The first argument picks an IP protocol number or an Ethertype, and the third negates the match.
// With no number at all the object matches any protocol.
TEST(FwProtocol, Texts) {
  EXPECT_EQ(CLumoFWProtocol(true, 6, false).toString(), "protocol tcp");
  EXPECT_EQ(CLumoFWProtocol(true, 253, true).toString(), "not protocol 253");  // no name in the database
  EXPECT_EQ(CLumoFWProtocol(false, 0x0806, false).toString2(), "Ethertype : 0x0806");
  EXPECT_EQ(CLumoFWProtocol(true).toString(), "protocol any");
  EXPECT_THROW(CLumoFWProtocol(false, 0, true, true), CUnsupportedException);
  // Starts at 9 to show that the call sets it. Any protocol needs no bytes in the message, so a
  // null buffer of size 0 is enough.
  unsigned written = 9;
  EXPECT_TRUE(CLumoFWProtocol(true).toMessage(nullptr, 0, &written));
  EXPECT_EQ(written, 0u);
}

TEST(FwProtocolSpec, ElementsRoundTrip) {
  struct Case {
    std::function<CLumoFWProtocolSpec*()> make;
    std::string text;
    // What toMessage writes, without the 2-byte element header. Ports are in network order, so 443
    // is 01bb, while the flags 0x1ff go low byte first as ff01.
    std::string payload;
  } cases[] = {
      {[] { return new CLumoFWProtocolSpecL4Port(1, 443, true); }, "not port 443", "01bb"},
      {[] { return new CLumoFWProtocolSpecL4PortRange(2, 0, 1, false); }, "port 0-1", "000000010000"},
      {[] { return new CLumoFWProtocolSpecTCPFlags(0, 0x1ff, false); }, "flag 0x01ff", "ff0100000000"},
      {[] { return new CLumoFWProtocolSpecICMPType(0, 3, 4, false); }, "typecode 3:4", "030000000304"},
      {[] { return new CLumoFWProtocolSpecICMPType(0, 8, false); }, "icmptype 8", "010000000800"},
      {[] {
         // The payload is a 2-byte length and a fixed field of 40 bytes; the 72 zeros pad the four
         // option bytes with 36 more.
         const uint8_t opt[] = {2, 4, 5, 0xb4};
         return new CLumoFWProtocolSpecTCPOptions(0, opt, 4, false);
       }, "tcpoptions 0x020405b4", "0400020405b4" + std::string(72, '0')},
      {[] {
         // The order of adding is not kept: ranges come first, then single ports in ascending
         // order. A range takes two of the 15 slots, so the payload counts 4, and the 0100 behind
         // the slots marks slot 0 as the start of a range.
         auto* s = new CLumoFWProtocolSpecL4PortSet(2, false);
         s->addPort(443);
         s->addPort(80);
         s->addPortRange(1000, 2000);
         return s;
       }, "port {1000-2000, 80, 443}", "040003e807d0005001bb" + std::string(44, '0') + "0100" + "0000"},
  };
  for (const Case& c : cases) {
    Owned s(c.make());
    EXPECT_EQ(s->toString(), c.text);
    // Filled with 0xCC so that padding which toMessage failed to write would show up in the hex
    // comparison instead of passing as zero.
    std::vector<uint8_t> element(2 + s->getMsgSize(), 0xCC);
    const uint16_t header = s->header();
    // toMessage writes the payload only, so the header is put in front by hand. The factory needs
    // it to tell the kind, the direction and the negation.
    std::memcpy(element.data(), &header, 2);
    unsigned written = 0;
    // One byte too few must be refused by the return value, not by an exception.
    EXPECT_FALSE(s->toMessage(element.data() + 2, s->getMsgSize() - 1, &written));
    ASSERT_TRUE(s->toMessage(element.data() + 2, s->getMsgSize(), &written));
    EXPECT_EQ(written, s->getMsgSize());
    EXPECT_EQ(ToHex(element.data() + 2, written), c.payload) << c.text;
    Owned back(CLumoFWProtocolSpecFactory::newFromMsgBuf(element.data(), unsigned(element.size())));
    ASSERT_NE(back, nullptr) << c.text;
    EXPECT_EQ(back->toString(), c.text);
    EXPECT_EQ(back->header(), header);
  }
}

TEST(FwProtocolSpec, LimitsAreRefused) {
  // A range needs a start below its end; equal ends are refused as well.
  EXPECT_THROW(CLumoFWProtocolSpecL4PortRange(1, 80, 80, false), CInvalidL4PortRangeException);
  EXPECT_THROW(CLumoFWProtocolSpecTCPFlags(0, 0x200, false), CInvalidTCPFlagsException);
  EXPECT_NO_THROW(CLumoFWProtocolSpecDSCP(63));
  // Caught by hand because the return code is checked too. 63 is the highest value accepted.
  try {
    CLumoFWProtocolSpecDSCP bad(64);
    ADD_FAILURE();
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 60u);
  }
  EXPECT_THROW(CLumoFWProtocolSpecL4Port(3, 80, false), CInvalidProtocolSpecDirException);
  // One byte more than the 40 that the options field holds.
  uint8_t opts[41] = {};
  EXPECT_THROW(CLumoFWProtocolSpecTCPOptions(0, opts, 41, false), CTCPOptionsTooLongException);
  EXPECT_THROW(CLumoFWProtocolSpecL4Port(1, "65536"), CInvalidL4PortException);

  CLumoFWProtocolSpecL4PortSet set(2, false);
  // Fills all 15 slots with single ports.
  for (uint16_t p = 1; p <= 15; ++p) EXPECT_TRUE(set.addPort(p));
  EXPECT_THROW(set.addPort(16), CTooManyL4PortException);
  EXPECT_THROW(set.addPort(1), CTooManyL4PortException);  // full, even for a present port
  CLumoFWProtocolSpecL4PortSet mixed(2, false);
  // Seven ranges take 14 slots, which leaves just one for the port added next. Eight ranges, as
  // tried below, would need 16.
  for (uint16_t r = 0; r < 7; ++r) EXPECT_TRUE(mixed.addPortRange(uint16_t(10 * r), uint16_t(10 * r + 5)));
  EXPECT_TRUE(mixed.addPort(999));
  const uint32_t ranges[8] = {};
  EXPECT_THROW(CLumoFWProtocolSpecL4PortSet(2, ranges, 8, false), CTooManyL4PortException);
  std::string sixteen;
  for (int p = 1; p <= 16; ++p) sixteen += std::to_string(p) + ",";
  EXPECT_THROW(CLumoFWProtocolSpecL4PortSet(2, sixteen.c_str()), CTooManyL4PortException);
  EXPECT_EQ(CLumoFWProtocolSpecL4PortSet(2, "80, 443 1000-2000").toString(), "port {1000-2000, 80, 443}");
  // This factory function takes a list of ports but not a range inside one, although the set's own
  // constructor accepts such a mix, as the line before shows.
  EXPECT_THROW(Owned(CLumoFWProtocolSpecFactory::newL4PortSpecFromString(2, "80,90-100")),
               CInvalidL4PortRangeException);
  EXPECT_EQ(Owned(CLumoFWProtocolSpecFactory::newL4PortSpecFromString(2, "80,90"))->getSpecType(), FW_SPEC_L4PORT_SET);
  EXPECT_EQ(CLumoFWProtocolSpecL4PortSet(2, false).toString(), "");
}

TEST(FwProtocolSpec, FactoryRefusesWhatItCannotRead) {
  uint8_t buffer[64] = {};
  // A buffer shorter than the header, or one with an all-zero header, gives null rather than an
  // exception.
  EXPECT_EQ(CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 1), nullptr);
  EXPECT_EQ(CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 2), nullptr);
  uint16_t header = SpecHeader(0, false, FW_SPEC_STATELESS);
  std::memcpy(buffer, &header, 2);
  // Stateless has no element of its own in a message, so its kind is unknown to the reader even
  // though it can be added to a list.
  EXPECT_THROW(CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 64), CUnknownProtocolSpecTypeException);
  header = SpecHeader(2, false, FW_SPEC_L4PORT_SET);
  std::memcpy(buffer, &header, 2);
  try {
    // Of the 36 bytes, 2 are the header, so 34 remain for a payload of 36. The text counts the
    // payload only.
    CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 36);
    ADD_FAILURE();
  } catch (const CInsufficientMsgBufException& e) {
    EXPECT_STREQ(e.what(), "expect 36 byte in message buffer, but only get 34 bytes");
  }
  // A set whose bitmap starts a range in its last slot.
  buffer[2] = 1;
  // The payload starts at 2, and its bitmap follows 2 bytes of count and 15 slots of 2 bytes. With
  // a count of 1, slot 0 would start a range that has no end.
  buffer[2 + 32] = 1;
  EXPECT_THROW(CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 38), CInvalidL4PortException);
  header = SpecHeader(0, false, FW_SPEC_TCP_OPTIONS);
  std::memcpy(buffer, &header, 2);
  buffer[2] = 41;
  buffer[3] = 0;
  // 44 bytes are enough for the header and the full options payload, so it is the length of 41
  // that gets refused and not the buffer.
  EXPECT_THROW(CLumoFWProtocolSpecFactory::newFromMsgBuf(buffer, 44), CTCPOptionsTooLongException);
}

TEST(FwProtocolSpecList, Areas) {
  CLumoFWProtocolSpecList conn(0);
  conn.addSpec(new CLumoFWProtocolSpecTCPFlags(0, 0x12, false));
  EXPECT_THROW(conn.addSpec(new CLumoFWProtocolSpecTCPFlags(0, 0x2, false)), CDuplicateProtocolSpecException);
  const uint8_t opt[] = {1};
  conn.addSpec(new CLumoFWProtocolSpecTCPOptions(0, opt, 1, true));
  conn.addSpec(new CLumoFWProtocolSpecStateless());
  conn.addSpec(new CLumoFWProtocolSpecDSCP(10));
  conn.addSpec(new CLumoFWProtocolSpecSloppy());
  // The text lists the matches in the order they were added.
  EXPECT_EQ(conn.toString(), "with {flag 0x0012, not tcpoptions 0x01, stateless, dscp 10, sloppy}");
  uint8_t area[56];
  unsigned written = 0;
  // The area needs 56 bytes: 8 for the flags element and 44 for the options element, headers
  // included, plus 4 leading bytes. Stateless, DSCP and sloppy have no elements and so must fit
  // into those four.
  EXPECT_FALSE(conn.toMessage(area, 55, &written));
  ASSERT_TRUE(conn.toMessage(area, sizeof area, &written));
  EXPECT_EQ(written, 56u);
  EXPECT_EQ(ToHex(area, 14), "4111" "0000" "2000" "120000000000" "2c00");
  EXPECT_EQ(ToHex(area + 14, 4), "01000100");

  // Adding it works, since no ICMP type is in the list yet. The clash with the TCP flags is found
  // only when the area is written.
  conn.addSpec(new CLumoFWProtocolSpecICMPType(0, 8, false));
  try {
    conn.toMessage(area, sizeof area, &written);
    ADD_FAILURE();
  } catch (const CDuplicateProtocolSpecException& e) {
    EXPECT_STREQ(e.what(), "duplicate definition of protocol spec of icmp type");
  }
  conn.deleteSpec(FW_SPEC_TCP_FLAGS);
  EXPECT_EQ(conn.getSpecCount(FW_SPEC_TCP_FLAGS), 0u);
  EXPECT_NO_THROW(conn.addSpec(new CLumoFWProtocolSpecTCPFlags(0, 0x2, false)));  // the kind may come back
  // FW_SPEC_NONE counts all kinds together: options, stateless, DSCP, sloppy, ICMP type and the
  // flags just added back.
  EXPECT_EQ(conn.getSpecCount(FW_SPEC_NONE), 6u);

  CLumoFWProtocolSpecList ports(2);
  ports.setPortList(true);
  // With the port list on, even an empty list reserves a whole port set element, 2 bytes of header
  // and 36 of payload, all written as zeros.
  EXPECT_EQ(ports.getMsgSize(), 38u);
  uint8_t portArea[38];
  ASSERT_TRUE(ports.toMessage(portArea, sizeof portArea, &written));
  EXPECT_EQ(ToHex(portArea, 38), std::string(76, '0'));
  ports.addSpec(new CLumoFWProtocolSpecL4Port(2, 80, false));
  ports.addSpec(new CLumoFWProtocolSpecL4PortRange(2, 1, 9, false));
  // A port and a range are different kinds, so addSpec takes both, but they compete for one place
  // in the area.
  EXPECT_THROW(ports.toMessage(portArea, sizeof portArea, &written), CDuplicateProtocolSpecException);
}

TEST(FwProtocolSpecList, MergingDestinationPorts) {
  CLumoFWProtocolSpecList a(2), b(2), c(2);
  a.addSpec(new CLumoFWProtocolSpecL4Port(2, 80, false));
  b.addSpec(new CLumoFWProtocolSpecL4PortRange(2, 1000, 2000, false));
  // The single port becomes a port set that can take the other list's range. What was merged
  // leaves the second list, so b is empty afterwards.
  ASSERT_TRUE(a.mergeSpecList(b));
  EXPECT_EQ(a.toString(), "port {1000-2000, 80}");
  EXPECT_EQ(b.size(), 0u);
  c.addSpec(new CLumoFWProtocolSpecL4Port(2, 80, false));
  EXPECT_FALSE(a.mergeSpecList(c));  // present already
  CLumoFWProtocolSpecList src(1), other(1);
  src.addSpec(new CLumoFWProtocolSpecL4Port(1, 80, false));
  EXPECT_FALSE(src.mergeSpecList(other));
}

}  // namespace
}  // namespace LumoFirewall
