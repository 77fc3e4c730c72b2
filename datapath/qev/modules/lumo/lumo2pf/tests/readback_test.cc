// Rule records sent with command 3 and read back with command 10: what
// comes back is what was sent, position by position.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_filter_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_readback.h"

namespace lumo::testing {
namespace {

using namespace record;

// Rec, V4 and Proto build the records, and Records lines up five of them. Create sends them as one
// message; Get then asks for a window of them and takes the answer out of the same buffer that
// carried the request. One test compares the whole answer with what went in. The other moves the
// window up to and past the end of the rules and tries requests that are refused.
LumoRuleRecord Rec(uint32_t id, uint8_t code, uint8_t dir = 0) {
  LumoRuleRecord r{};
  r.id = id;
  r.action.code = code;
  r.flags[0] = uint8_t(kLayer3 | dir << kDirShift);
  snprintf(r.tag, sizeof r.tag, "tag-%u", id);
  return r;
}

// Bits are ORed into flags[0], so the layer and direction from Rec and the bit from Proto survive.
// Returning the record lets the calls nest.
LumoRuleRecord& V4(LumoRuleRecord& r, bool src, uint16_t kind, const char* text, uint8_t prefix = 0) {
  LumoAddress& a = src ? r.src : r.dst;
  a.kind = kind;
  inet_pton(AF_INET, text, a.u.v4.addr);
  a.u.v4.prefix = prefix;
  r.flags[0] |= uint8_t((src ? kHasSrc : kHasDst) | kIPv4);
  return r;
}

LumoRuleRecord& Proto(LumoRuleRecord& r, uint8_t proto) {
  r.flags[0] |= kHasProto;
  r.protocol = proto;
  return r;
}

std::vector<LumoRuleRecord> Records() {
  std::vector<LumoRuleRecord> v;
  LumoRuleRecord a = Rec(10, kDrop, 1);
  V4(Proto(a, 6), true, kLumoAddrIPv4, "10.0.0.1");
  a.dstPort.header = 2 | kPortSingle << 3;
  a.dstPort.a = htons(22);
  a.action.flags = kActLog;
  v.push_back(a);
  LumoRuleRecord b = Rec(11, kAccept, 2);
  V4(Proto(b, 17), false, kLumoAddrIPv4CIDR, "10.1.0.0", 16);
  // The kind of match starts at bit 3 of the header. A range keeps its first port in a and its
  // last in b[0], here 1000 to 2000, both in network order.
  b.srcPort.header = 1 | 1u << 2 | kPortRange << 3;
  b.srcPort.a = htons(1000);
  b.srcPort.b[0] = htons(2000);
  b.proto.modifiers = kStateless | kSloppy | uint16_t(10u << 5);
  v.push_back(b);
  LumoRuleRecord c = Rec(12, kReject);
  Proto(c, 6);
  c.dstPort.header = 2 | kPortSet << 3;
  // For a set, a is the number of ports in b and stays in host order, unlike the ports themselves.
  c.dstPort.a = 3;
  c.dstPort.b[0] = htons(80);
  c.dstPort.b[1] = htons(443);
  c.dstPort.b[2] = htons(8080);
  c.proto.header = kMatchTcpFlags << 3;
  c.proto.payload[0] = 0x02;
  c.proto.modifiers = kStrict;
  v.push_back(c);
  LumoRuleRecord d = Rec(13, kPunt);
  Proto(d, 1);
  d.proto.header = kMatchIcmp << 3;
  d.proto.payload[0] = 3;
  d.proto.payload[4] = 8;
  d.proto.payload[5] = 0;
  v.push_back(d);
  v.push_back(Rec(14, kCopy));
  // Positions count from 1 while Get's first counts from 0, so a window with first 3 opens with
  // the record at position 4.
  for (size_t i = 0; i < v.size(); ++i) v[i].position = int32_t(i + 1);
  return v;
}

class ReadBackTest : public HostFilterFixture {
 protected:
  uint32_t Create(const std::vector<LumoRuleRecord>& recs) {
    std::vector<uint8_t> body(sizeof(LumoCreateRuleSetBody) + recs.size() * sizeof(LumoRuleRecord));
    LumoCreateRuleSetBody h{};
    strcpy(h.id, kL3Anchor);
    h.gen = 9;
    h.count = uint32_t(recs.size());
    // Begin and commit travel in the same message, so one call is the whole transaction and the
    // records can be read straight after it.
    h.txnFlags = kLumoTxnBegin | kLumoTxnCommit;
    memcpy(body.data(), &h, sizeof h);
    memcpy(body.data() + sizeof h, recs.data(), recs.size() * sizeof recs[0]);
    uint32_t status = 0;
    return LUMOToPFIoctl(glue_, 3, body.data(), uint32_t(body.size()), &status);
  }
  struct Read {
    uint32_t rc, status;
    LumoGetRuleBody head;
    std::vector<uint32_t> ids;
    std::vector<LumoRuleRecord> recs;
  };
  Read Get(uint32_t capacity, uint32_t first, uint16_t flags = kLumoGetByPosition, uint8_t list = 0) {
    // Room is made for capacity ids of 4 bytes and then capacity records. The records start after
    // all the ids asked for, not after those returned: with capacity 3 they begin 12 bytes past
    // the head even when two come back.
    std::vector<uint8_t> body(sizeof(LumoGetRuleBody) + capacity * (4 + sizeof(LumoRuleRecord)));
    LumoGetRuleBody h{};
    strcpy(h.id, kL3Anchor);
    h.capacity = capacity;
    h.first = first;
    h.flags = flags;
    h.list = list;
    memcpy(body.data(), &h, sizeof h);
    Read r{0, 0, {}, std::vector<uint32_t>(capacity), std::vector<LumoRuleRecord>(capacity)};
    r.rc = LUMOToPFIoctl(glue_, 10, body.data(), uint32_t(body.size()), &r.status);
    memcpy(&r.head, body.data(), sizeof r.head);
    memcpy(r.ids.data(), body.data() + sizeof h, 4 * capacity);
    memcpy(r.recs.data(), body.data() + sizeof h + 4 * capacity, capacity * sizeof(LumoRuleRecord));
    return r;
  }
};

TEST_F(ReadBackTest, RecordsReadBackAsSent) {
  std::vector<LumoRuleRecord> sent = Records();
  ASSERT_EQ(Create(sent), HXK_OK);
  Read r = Get(uint32_t(sent.size()), 0);
  ASSERT_EQ(r.rc, HXK_OK);
  ASSERT_EQ(r.head.returned, sent.size());
  EXPECT_EQ(r.head.gen, 9u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].id);
    EXPECT_EQ(r.ids[i], sent[i].id);
    // This compares the whole record; the field checks after it help to name what differs.
    EXPECT_EQ(0, memcmp(&r.recs[i], &sent[i], sizeof sent[i]));
    EXPECT_EQ(r.recs[i].flags[0], sent[i].flags[0]);
    EXPECT_EQ(r.recs[i].proto.modifiers, sent[i].proto.modifiers);
    EXPECT_EQ(r.recs[i].dstPort.header, sent[i].dstPort.header);
    EXPECT_EQ(r.recs[i].action.code, sent[i].action.code);
  }
}

// Five records are loaded, so first 3 with capacity 3 leaves two, first 5 equals the count and
// gives an empty success, and first 6 is refused.
TEST_F(ReadBackTest, WindowsAndRefusals) {
  ASSERT_EQ(Create(Records()), HXK_OK);
  struct Case {
    const char* what;
    uint32_t capacity, first;
    uint16_t flags;
    uint8_t list;
    uint32_t rc, status, returned;
  } cases[] = {
      {"three wanted, two left", 3, 3, kLumoGetByPosition, 0, HXK_OK, kCmdOk, 2},
      {"first at the end", 2, 5, kLumoGetByPosition, 0, HXK_OK, kCmdOk, 0},
      {"first past the end", 2, 6, kLumoGetByPosition, 0, HXK_FAILURE, kCmdInvalidArgument, 0},
      {"by id", 1, 0, 0, 0, HXK_FAILURE, kCmdKernelUnsupported, 0},
      {"list 6", 1, 0, kLumoGetByPosition, 6, HXK_FAILURE, kCmdInvalidArgument, 0},
      {"empty nat list", 1, 0, kLumoGetByPosition, 1, HXK_OK, kCmdOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = Get(c.capacity, c.first, c.flags, c.list);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head.returned, c.returned);
    if (c.returned) {
      EXPECT_EQ(r.recs[0].position, int32_t(c.first + 1));
    }
  }
  // A capacity the body cannot hold.
  std::vector<uint8_t> body(sizeof(LumoGetRuleBody) + 956);
  LumoGetRuleBody h{};
  h.capacity = 2;
  // Without this flag the request would be one by id, which is refused with a different status.
  h.flags = kLumoGetByPosition;
  memcpy(body.data(), &h, sizeof h);
  uint32_t status = 0;
  EXPECT_EQ(LUMOToPFIoctl(glue_, 10, body.data(), uint32_t(body.size()), &status), HXK_FAILURE);
  EXPECT_EQ(status, kCmdBufferTooSmall);
}

}  // namespace
}  // namespace lumo::testing
