// The device "ozn_gnr" as the router tools use it: the argument record's
// and the buffers' rules for every command number, the instance and route
// commands and the module's settings, from this process and from another
// one (hxkhost runs the router, this process is the tool).
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_fixture.h"
#include "gnrb_request.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ioctl_call.h"
#include "ozn_gnl2.h"
#include "ozn_gnl2_dev.h"
#include "ozn_gnr_common.h"
#include "ozn_gnrb.h"

namespace gnrbtest {
namespace {

using Rec = std::vector<uint8_t>;
using ozn::testing::kUntouched;
using Reply = ozn::testing::IoctlReply;
// Every use in this file gives all four arguments: the descriptor, the command number, the request
// bytes and the response length. The fixture's Do wraps it with its own descriptor, while the
// threaded and two-process tests pass theirs.
constexpr auto Call = ozn::testing::IoctlCall;

// The bytes are copied in the host's own order, so 1 becomes 01 00 00 00 on a little-endian
// machine. The same helper builds 4-byte requests and the answers expected back, which keeps both
// sides of a comparison in one order.
Rec Le32(uint32_t v) {
  Rec r(4);
  std::memcpy(r.data(), &v, 4);
  return r;
}

// The type is fixed at 2, and InstancesByCommand reads that value back from the instance record.
// The ID is what the flush command uses to find an instance; the other commands here go by the
// name.
Request NewInstance(const std::string& name, uint32_t id, const std::string& mac = "") {
  return Request(name).U32(GNR_REQ_INSTANCE_ID, id).U32(GNR_REQ_INSTANCE_TYPE, 2).Text(GNR_REQ_CREATION_MAC, mac);
}

// Copies the i-th record out of a reply instead of casting a pointer, because a byte vector
// promises no alignment for the struct. The reply must hold at least i + 1 whole records, so tests
// check the status or dataOutLen first where the result matters.
GnrInstanceRecord RecordOf(const Rec& out, size_t i = 0) {
  GnrInstanceRecord r;
  std::memcpy(&r, out.data() + i * sizeof r, sizeof r);
  return r;
}

// Addresses go in as inet_addr returns them, in network byte order. A test picks the kind of route
// by what it passes: the LIF name "Null" makes a blackhole, while an empty LIF with a gateway
// leaves it to the module to find a LIF that reaches the gateway.
Request RouteReq(const std::string& inst, const char* dest, const char* mask, const std::string& lif,
                 const char* gw = "0.0.0.0") {
  return Request(inst)
      .U32(GNR_REQ_ROUTE_DEST, inet_addr(dest))
      .U32(GNR_REQ_ROUTE_MASK, inet_addr(mask))
      .U32(GNR_REQ_ROUTE_GATEWAY, inet_addr(gw))
      .Text(GNR_REQ_ROUTE_LIF, lif);
}

// The route counterpart of RecordOf, with the same precondition: the reply must hold at least i +
// 1 whole route records.
GnrRouteRecord RouteOf(const Rec& out, size_t i = 0) {
  GnrRouteRecord r;
  std::memcpy(&r, out.data() + i * sizeof r, sizeof r);
  return r;
}

// The error text, or what stands in the buffer when none was written.
std::string TextOf(const Reply& r) {
  // strnlen stops at the end of the buffer, so a reply without a zero byte is still read within
  // its bounds. This takes no notice of dataOutLen, which a failed call leaves at the caller's
  // value.
  const char* p = reinterpret_cast<const char*>(r.out.data());
  return std::string(p, strnlen(p, r.out.size()));
}

// Both ranges include their ends, which makes ten numbers: 59, 75 to 78 and 80 to 84. 79 lies
// between the ranges and is in use; it is the flush command.
bool Unused(uint32_t n) { return n == 59 || (n >= 75 && n <= 78) || (n >= 80 && n <= 84); }

// Runs the router module inside the test process and talks to its device through one open
// descriptor. The helpers build on each other: MakeSwitch gives a switch with a router port,
// PlumbWithInstance connects the router to it and adds instance "r1", LifReq describes a LIF on
// that instance, and Unplumb undoes the connection and the switch once the LIFs are gone.
class GnrbDeviceTest : public gnl2test::Gnl2Test {
 protected:
  void SetUp() override {
    Gnl2Test::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp. Without this check the
    // module would be loaded on a host that was never fully made.
    if (HasFatalFailure()) return;
    Load("ozn_gnrb");
    // The scope has to be in place before the open, and it outlives the descriptor: TearDown
    // closes the descriptor first and drops the scope second.
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    fd_ = hxku_open("/dev/" GNR_DEVICE_NAME, 0);
    ASSERT_GE(fd_, 0);
  }
  // Undoes SetUp in reverse order. It also runs when SetUp stopped early, in which case fd_ is
  // still -1 and there is nothing to close.
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    scope_.reset();
    Gnl2Test::TearDown();
  }
  // A status of 0 is success. The default response length of 0 suits commands of which only the
  // status is of interest; tests that look at an error text or a list must pass a length.
  Reply Do(uint32_t cmd, const Rec& in, uint32_t outLen = 0) { return Call(fd_, cmd, in, outLen); }
  // A distributed switch that knows the router port `port`.
  static hxk_Portset* MakeSwitch(const std::string& id, const std::string& name, const std::string& port) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.gnsId = id;
    // The failures here are not fatal, so the caller gets the pointer back even when the port
    // could not be added. The caller owns the switch and must destroy it, either through Unplumb
    // or directly.
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
    EXPECT_NE(ps, nullptr);
    EXPECT_EQ(hxk_GNSAddZVPort(id.c_str(), port.c_str()), HXK_OK);
    return ps;
  }
  // A switch plumbed by command 15 and instance "r1" with a LIF request
  // builder on it.
  hxk_Portset* PlumbWithInstance(const std::string& id, const std::string& name, const std::string& port) {
    // The switch and its port must exist before command 15 names them. The instance has to be
    // called "r1" because LifReq puts that name in each request it builds.
    hxk_Portset* ps = MakeSwitch(id, name, port);
    EXPECT_EQ(Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, id).Text(GNR_REQ_CONN_PORT_ID, port)).status, 0u);
    EXPECT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
    return ps;
  }
  // The connection goes, then its switch.
  void Unplumb(const std::string& id, hxk_Portset* ps) {
    // Command 16 is refused while LIFs use the connection, so a test must remove its LIFs before
    // calling this. The switch is destroyed only after the router has let go of it.
    EXPECT_EQ(Do(16, Request().Text(GNR_REQ_CONN_SWITCH_ID, id)).status, 0u);
    hxk::net::Switch::Get().DestroyPortset(ps);
  }
  // Describes a LIF by switch and name, with address, mask and flags optional. Commands that only
  // look a LIF up or remove it can use the defaults, since they find it by name. Callers chain
  // further U32 calls on the result to replace a field.
  static Request LifReq(const std::string& sw, const std::string& name, const char* addr = "0.0.0.0",
                        const char* mask = "0.0.0.0", uint32_t flags = 0) {
    Request r = Request("r1").Text(GNR_REQ_LIF_NAME, name).Text(GNR_REQ_CONN_SWITCH_ID, sw);
    r.U32(GNR_REQ_LIF_ADDR, inet_addr(addr)).U32(GNR_REQ_LIF_MASK, inet_addr(mask));
    // The ID comes from the length of the name: "empty" gets 15 and "linked" gets 16. Names of
    // equal length share one, so "a" and "b" both get 11. Tests that need a particular ID, such as
    // those with overlay LIFs, overwrite both the type and the ID afterwards.
    r.U32(GNR_REQ_LIF_TYPE, 1).U32(GNR_REQ_LIF_ID, 10 + static_cast<uint32_t>(name.size())).U32(GNR_REQ_LIF_FLAGS, flags);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0xbb, 1};
    // The MAC goes in as six raw bytes, unlike the instance and neighbour requests, which carry a
    // MAC as text. LifsByCommand recognises it later by its fifth byte, 0xbb.
    std::memcpy(r.bytes.data() + GNR_REQ_LIF_MAC, mac, 6);
    return r;
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
  // -1 means not open, and TearDown relies on it.
  int fd_ = -1;
};

// Goes through the checks that stand between the caller's argument record and a command's handler.
// The table covers lengths and addresses, and the loop after it covers the command numbers one by
// one.
TEST_F(GnrbDeviceTest, ArgumentRecordAndBufferRules) {
  // Without this instance the valid calls to command 1 would fail for want of an instance, and the
  // cases that expect 0 would prove nothing about the record.
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  Rec q = Request("r1");
  Rec longer = q;
  // The 84 bytes after the first 616 are 0xff, so the longer request differs from a plain one only
  // in the part that is not to be read.
  longer.resize(700, 0xff);
  Rec out(4096);
  Rec tune = Request("r1").Text(GNR_REQ_TUNABLE_NAME, "dpLogLevel");
  // Each case has its own lengths and addresses, so they can disagree. A missing address gives
  // HXK_BAD_PARAM, while the non-null but unmapped address 0x10 gives HXK_INVALID_ADDRESS: the two
  // are told apart.
  struct Case {
    const char* what;
    uint32_t cmd, inLen;
    uint64_t inPtr;
    uint32_t outLen;
    uint64_t outPtr;
    uint32_t want;
  } cases[] = {
      {"700 bytes: the first 616 are read", 1, 700, uint64_t(longer.data()), 4096, uint64_t(out.data()), 0},
      {"request length without address", 1, 16, 0, 4096, uint64_t(out.data()), HXK_BAD_PARAM},
      {"response length without address", 1, 616, uint64_t(q.data()), 16, 0, HXK_BAD_PARAM},
      {"response beyond the largest one made", 1, 616, uint64_t(q.data()), GNR_RESPONSE_MAX + 1,
       uint64_t(out.data()), HXK_BAD_PARAM},
      {"no response where none is made", 4, 616, uint64_t(tune.data()), 0, 0, 0},
      {"command 7 takes exactly 4 bytes", 7, 616, uint64_t(q.data()), 0, 0, HXK_BAD_PARAM},
      {"above 144", 145, 616, uint64_t(q.data()), 0, 0, HXK_INVALID_IOCTL},
      {"unmapped request", 1, 616, 0x10, 4096, uint64_t(out.data()), HXK_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is filled by hand because Do derives its lengths and addresses from real buffers
    // and could not express a length without an address.
    GnrIoctlData d{c.inLen, c.inPtr, c.outLen, c.outPtr};
    int rc = hxku_ioctl(fd_, c.cmd, &d);
    // The status is read only when the call failed; a result of zero or more counts as status 0,
    // which is what the successful cases want.
    EXPECT_EQ(rc < 0 ? hxku_last_status() : 0u, c.want);
  }
  // Every unused number, and a request one byte short for every command
  // that reads the full record.
  Rec shortReq(615, 0);
  // The upper end is included, so the last valid number is tried too. The first one beyond it,
  // 145, is in the table above.
  for (uint32_t n = 0; n <= GNR_CMD_MAX; ++n) {
    if (Unused(n)) {
      // The request is complete and the response large, which leaves the number itself as the only
      // reason for a refusal.
      EXPECT_EQ(Do(n, q, 4096).status, uint32_t(HXK_INVALID_IOCTL)) << n;
      continue;
    }
    // These fifteen numbers do not need the full request record, and the loop leaves them out.
    // ModuleSettings calls several of them with 4 bytes or none: 9, 10 and 12 with 4, and 11, 13
    // and 104 with an empty request. A new command with a short request has to be added here.
    bool full = !(n == 7 || n == 9 || n == 10 || n == 11 || n == 12 || n == 13 || n == 14 || n == 41 || n == 46 ||
                  n == 47 || n == 71 || n == 85 || n == 104 || n == 122 || n == 123);
    if (full) {
      EXPECT_EQ(Do(n, shortReq, 4096).status, uint32_t(HXK_BAD_PARAM)) << n;
    }
  }
}

// Follows instances through their life: made, refused as duplicates, read one by one and as a
// list, tuned and removed. On the way it fixes what happens to the caller's buffer and length on
// success and on failure, which the later tests rely on.
TEST_F(GnrbDeviceTest, InstancesByCommand) {
  ASSERT_EQ(Do(2, NewInstance("r1", 10, "02:00:00:00:00:0a")).status, 0u);
  ASSERT_EQ(Do(2, NewInstance("r2", 11)).status, 0u);
  EXPECT_EQ(Do(2, NewInstance("r2", 11)).status, uint32_t(HXK_EADDRINUSE));
  Reply one = Do(1, Request("r1"), 4096);
  ASSERT_EQ(one.status, 0u);
  EXPECT_EQ(one.d.dataOutLen, sizeof(GnrInstanceRecord));
  GnrInstanceRecord r = RecordOf(one.out);
  EXPECT_STREQ(r.name, "r1");
  // The unary plus makes a temporary of the field, so the assertion binds its reference to a copy
  // and not to a member inside the record. It also widens narrow integers to int, which prints
  // them as numbers.
  EXPECT_EQ(+r.id, 10u);
  EXPECT_EQ(+r.type, 2u);
  // The request set neither the TTL, the ARP limit nor the ECMP method, so these are the values an
  // instance starts with.
  EXPECT_EQ(+r.defaultTtl, 65);
  EXPECT_EQ(+r.maxArpEntries, 20000u);
  EXPECT_EQ(+r.ecmpMethod, 1);
  EXPECT_EQ(+r.state & 1, 1);
  // The MAC went in as text ending in ":0a" and comes back as bytes, so the sixth byte must be
  // 0x0a.
  EXPECT_EQ(r.mac[5], 0x0a);
  EXPECT_EQ(+r.resPoolTag, 0xffff);
  EXPECT_EQ(one.out[sizeof r], kUntouched) << "nothing beyond the record";
  // Tunables, refused above their bound.
  Request tune = Request("r1").Text(GNR_REQ_TUNABLE_NAME, "dpLogLevel");
  // 4 is refused and 3 is accepted, which places the bound for this tunable at 3. U32 writes into
  // the object it is called on, so each attempt works on a copy and leaves `tune` without a value.
  EXPECT_EQ(Do(4, Request(tune).U32(GNR_REQ_TUNABLE_VALUE, 4)).status, uint32_t(HXK_BAD_PARAM));
  ASSERT_EQ(Do(4, Request(tune).U32(GNR_REQ_TUNABLE_VALUE, 3)).status, 0u);
  EXPECT_EQ(+RecordOf(Do(1, Request("r1"), 4096).out).dpLogLevel, 3);
  // The list, and a buffer one byte short of it leaving everything as it was.
  Reply all = Do(0, Request(), 4096);
  ASSERT_EQ(all.status, 0u);
  EXPECT_EQ(all.d.dataOutLen, 2 * sizeof(GnrInstanceRecord));
  // One whole record would fit here, but a partial list is not given. The call fails, the buffer
  // keeps its fill, and dataOutLen still shows the length that was passed in.
  Reply tight = Do(0, Request(), 2 * sizeof(GnrInstanceRecord) - 1);
  EXPECT_EQ(tight.status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(tight.d.dataOutLen, 2 * sizeof(GnrInstanceRecord) - 1) << "the record is not written back";
  EXPECT_EQ(tight.out, Rec(tight.out.size(), kUntouched));
  EXPECT_EQ(Do(1, Request("r1"), sizeof(GnrInstanceRecord) - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  // A success that produces nothing says so.
  Reply made = Do(2, NewInstance("r3", 12), 64);
  ASSERT_EQ(made.status, 0u);
  EXPECT_EQ(made.d.dataOutLen, 0u);
  // Names must end within their field.
  Request unended = Request(std::string(GNR_NAME_LEN, 'x'));
  for (uint32_t n : {1u, 2u, 3u, 4u}) EXPECT_EQ(Do(n, unended, 4096).status, uint32_t(HXK_BAD_PARAM)) << n;
  ASSERT_EQ(Do(3, Request("r1")).status, 0u);
  EXPECT_EQ(Do(1, Request("r1"), 4096).status, uint32_t(HXK_NOT_FOUND));
  // The second removal finds nothing, which shows that the first one took the name out and did not
  // just hide the instance from command 1.
  EXPECT_EQ(Do(3, Request("r1")).status, uint32_t(HXK_NOT_FOUND));
}

// An answer is the same in a buffer of any size, whether the call keeps it
// in one of its own or takes one from the heap; a list that shrank leaves
// the rest of the caller's buffer alone.
TEST_F(GnrbDeviceTest, AnswersAreTheSameInBuffersOfEverySize) {
  ASSERT_EQ(Do(2, NewInstance("r1", 10, "02:00:00:00:00:0a")).status, 0u);
  ASSERT_EQ(Do(2, NewInstance("r2", 11)).status, 0u);
  constexpr size_t kRecord = sizeof(GnrInstanceRecord);
  const Reply one = Do(1, Request("r1"), 4096), all = Do(0, Request(), 4096);
  ASSERT_EQ(one.status, 0u);
  ASSERT_EQ(all.status, 0u);
  // Holds when the call succeeded, gave exactly n bytes, matched the first n bytes of the
  // reference reply, and left all bytes after them with the fill value. The reference must itself
  // be at least n bytes long.
  auto same = [](const Reply& got, const Reply& want, size_t n) {
    return got.status == 0 && got.d.dataOutLen == n && std::equal(want.out.begin(), want.out.begin() + n, got.out.begin()) &&
           std::all_of(got.out.begin() + n, got.out.end(), [](uint8_t b) { return b == kUntouched; });
  };
  // The first size fits the list exactly; the next three lie just below, at and just above 1024,
  // and the last is far larger than the answer.
  for (uint32_t size : {uint32_t(2 * kRecord), 1023u, 1024u, 1025u, 8192u}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(same(Do(1, Request("r1"), size), one, kRecord));
    EXPECT_TRUE(same(Do(0, Request(), size), all, 2 * kRecord));
  }
  ASSERT_EQ(Do(3, Request("r2")).status, 0u);
  const Reply left = Do(0, Request(), 1024);
  // With r2 gone the list is a single record, and it must equal command 1's answer for r1 byte for
  // byte. So the list and the single lookup have to fill a record in the same way.
  EXPECT_TRUE(same(left, one, kRecord));
}

// Adds, lists, looks up, resolves and deletes IPv4 routes of one instance. Blackhole routes are
// used throughout because they need neither a LIF nor a connection.
TEST_F(GnrbDeviceTest, RoutesByCommand) {
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  ASSERT_EQ(Do(33, RouteReq("r1", "50.0.0.0", "255.0.0.0", "Null"), GNR_ERROR_TEXT_LEN).status, 0u);
  ASSERT_EQ(Do(33, RouteReq("r1", "60.7.0.0", "255.255.0.0", "Null"), GNR_ERROR_TEXT_LEN).status, 0u);
  struct Refusal {
    const char* what;
    Request req;
    uint32_t want;
    std::string text;  // how it starts
  } refusals[] = {
      {"a second blackhole", RouteReq("r1", "50.0.0.0", "255.0.0.0", "Null"), HXK_EADDRINUSE,
       "Found existing entry 0x"},
      {"a LIF name filling its field", RouteReq("r1", "70.0.0.0", "255.0.0.0", std::string(GNR_NAME_LEN, 'l')),
       HXK_BAD_PARAM, "Invalid gateway or lif"},
      {"a gateway no LIF reaches", RouteReq("r1", "70.0.0.0", "255.0.0.0", "", "10.1.1.1"), HXK_FAILURE,
       "No existing LIF found for Gateway address: 0x0101010a"},
      {"a LIF that is not there", RouteReq("r1", "70.0.0.0", "255.0.0.0", "lif-a"), HXK_NOT_FOUND, ""},
      {"no such instance", RouteReq("nope", "70.0.0.0", "255.0.0.0", "Null"), HXK_NOT_FOUND,
       "Fail to find GNR instance by name nope"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Reply got = Do(33, r.req, GNR_ERROR_TEXT_LEN);
    EXPECT_EQ(got.status, r.want);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(TextOf(got).rfind(r.text, 0), 0u) << TextOf(got);
  }
  // The list: whole records only, and nothing written back when they do
  // not all fit.
  Request all = Request("r1").U32(GNR_REQ_ROUTE_MASK, 0);
  Reply tight = Do(35, all, 1000);
  EXPECT_EQ(tight.status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(tight.out, Rec(tight.out.size(), kUntouched));
  Reply both = Do(35, all, 2 * sizeof(GnrRouteRecord));
  ASSERT_EQ(both.status, 0u);
  ASSERT_EQ(both.d.dataOutLen, 2 * sizeof(GnrRouteRecord));
  std::vector<uint32_t> prefixes;
  for (size_t i = 0; i < 2; ++i) {
    GnrRouteRecord r = RouteOf(both.out, i);
    prefixes.push_back(r.prefix);
    // The mask picks out bits 0x1000, 0x800 and 0x1 and asks for all three; other flags may be set
    // without failing the test.
    EXPECT_EQ(r.flags & 0x1801u, 0x1801u) << "up, static, blackhole";
    EXPECT_EQ(+r.one, 1);
    EXPECT_EQ(+r.hopCount, 1);
    EXPECT_STREQ(r.hop[0].lif, "Null");
    // A blackhole has a single hop, so the second slot must have an empty LIF name.
    EXPECT_EQ(r.hop[1].lif[0], '\0');
  }
  std::sort(prefixes.begin(), prefixes.end(), [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
  EXPECT_EQ(prefixes, (std::vector<uint32_t>{inet_addr("50.0.0.0"), inet_addr("60.7.0.0")}));
  // One route by prefix length; resolving an address inside it.
  Reply one = Do(35, Request(all).U32(GNR_REQ_ROUTE_DEST, inet_addr("60.7.0.0")).U32(GNR_REQ_ROUTE_MASK, 16), 4096);
  ASSERT_EQ(one.status, 0u);
  ASSERT_EQ(one.d.dataOutLen, sizeof(GnrRouteRecord));
  EXPECT_EQ(RouteOf(one.out).mask, inet_addr("255.255.0.0"));
  EXPECT_EQ(Do(35, Request(all).U32(GNR_REQ_ROUTE_MASK, 33), 4096).status, uint32_t(HXK_BAD_PARAM));
  Request resolve = Request("r1").U32(GNR_REQ_ROUTE_DEST, inet_addr("60.7.8.9"));
  Reply hit = Do(36, resolve, sizeof(GnrRouteRecord));
  ASSERT_EQ(hit.status, 0u);
  EXPECT_EQ(RouteOf(hit.out).prefix, inet_addr("60.7.0.0"));
  EXPECT_EQ(Do(36, resolve, sizeof(GnrRouteRecord) - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(Do(36, Request(resolve).U32(GNR_REQ_ROUTE_DEST, inet_addr("8.8.8.8")), 4096).status,
            uint32_t(HXK_NOT_FOUND));
  // Deleting, then nothing to delete.
  ASSERT_EQ(Do(34, RouteReq("r1", "50.0.0.0", "255.0.0.0", "Null"), GNR_ERROR_TEXT_LEN).status, 0u);
  Reply gone = Do(34, RouteReq("r1", "50.0.0.0", "255.0.0.0", "Null"), GNR_ERROR_TEXT_LEN);
  EXPECT_EQ(gone.status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(TextOf(gone), "Unable to find appropriate route entry");
  // One of the two routes is left, and the list and the instance record's own counter must agree
  // on that.
  EXPECT_EQ(Do(35, all, 4096).d.dataOutLen, sizeof(GnrRouteRecord));
  EXPECT_EQ(+RecordOf(Do(1, Request("r1"), 4096).out).routes, 1u);
}

// More routes than the old working table of 8000 held: all of them, or a
// refusal, never a shorter list that says OK.
TEST_F(GnrbDeviceTest, RouteListIsWholeBeyond8000) {
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  // One more than 8000, the smallest number that a table of that size could not hold.
  constexpr uint32_t kRoutes = 8001;
  Request add = RouteReq("r1", "0.0.0.0", "255.255.255.0", "Null");
  for (uint32_t i = 0; i < kRoutes; ++i)
    ASSERT_EQ(Do(33, Request(add).U32(GNR_REQ_ROUTE_DEST, htonl(0x0a000000u + (i << 8))), 0).status, 0u) << i;
  Request all = Request("r1").U32(GNR_REQ_ROUTE_MASK, 0);
  Reply whole = Do(35, all, kRoutes * sizeof(GnrRouteRecord));
  ASSERT_EQ(whole.status, 0u);
  ASSERT_EQ(whole.d.dataOutLen, kRoutes * sizeof(GnrRouteRecord));
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < kRoutes; ++i) seen.push_back(ntohl(RouteOf(whole.out, i).prefix));
  std::sort(seen.begin(), seen.end());
  // After sorting, equal prefixes would be neighbours. The exact count, no duplicates and the
  // right first and last prefix together rule out a list that is cut short or repeats itself.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "each route once";
  EXPECT_EQ(seen.front(), 0x0a000000u);
  EXPECT_EQ(seen.back(), 0x0a000000u + ((kRoutes - 1) << 8));
  // Room for all records but one must fail outright; an OK with 8000 routes would leave the tool
  // unable to tell that one is missing.
  EXPECT_EQ(Do(35, all, (kRoutes - 1) * sizeof(GnrRouteRecord)).status, uint32_t(HXK_LIMIT_EXCEEDED));
}

// The instance record's 16-bit route count stops at its top rather than
// wrapping, and a LIF name filling its field is refused as an instance
// name is.
TEST_F(GnrbDeviceTest, RouteCountStopsAtItsFieldsTopAndLifNamesEndInTheirField) {
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  constexpr uint32_t kRoutes = 65536;
  Request add = RouteReq("r1", "0.0.0.0", "255.255.255.0", "Null");
  for (uint32_t i = 0; i < kRoutes; ++i)
    ASSERT_EQ(Do(33, Request(add).U32(GNR_REQ_ROUTE_DEST, htonl(0x0a000000u + (i << 8))), 0).status, 0u) << i;
  EXPECT_EQ(+RecordOf(Do(1, Request("r1"), 4096).out).routes, 0xffffu);
  // No switch was plumbed in this test. Adding a LIF on an unknown switch gives HXK_FAILURE, as
  // LifsByCommand shows, so HXK_BAD_PARAM here can only come from the name check, which therefore
  // runs before the switch is looked up.
  for (uint32_t cmd : {18u, 19u, 21u, 25u})
    EXPECT_EQ(Do(cmd, LifReq("70 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", std::string(GNR_NAME_LEN, 'l')), 4096)
                  .status,
              uint32_t(HXK_BAD_PARAM))
        << cmd;
}

// A LIF's policy routes through the device: the kind and the LIF are
// checked before anything changes (the routes themselves are in the
// table tests, which make the LIF).
TEST_F(GnrbDeviceTest, LifPolicyRoutesNeedKindAndLif) {
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  // The route itself is well formed in each case; only the instance and the kind vary, and the LIF
  // "lif-a" is never made. That leaves each refusal with one cause.
  auto req = [](const std::string& inst, uint32_t kind) {
    return RouteReq(inst, "40.0.0.0", "255.0.0.0", "", "10.1.1.1")
        .Text(GNR_REQ_POLICY_LIF, "lif-a")
        .U32(GNR_REQ_POLICY_KIND, kind);
  };
  struct Case {
    const char* what;
    uint32_t cmd;
    Request req;
    uint32_t want;
    std::string text;
  } cases[] = {
      {"add of another kind", 137, req("r1", 3), HXK_BAD_PARAM, ""},
      {"add on no such LIF", 137, req("r1", GNR_POLICY_KIND_LIF), HXK_NOT_FOUND, "Cannot locate LIF lif-a"},
      {"delete on no such instance", 138, req("nope", GNR_POLICY_KIND_LIF), HXK_NOT_FOUND,
       "Fail to find GNR instance by name nope"},
      {"list of another kind", 136, req("r1", 0), HXK_BAD_PARAM, ""},
      {"list of no such LIF", 136, req("r1", GNR_POLICY_KIND_LIF), HXK_NOT_FOUND, ""},
      {"list of no such instance", 136, req("nope", GNR_POLICY_KIND_LIF), HXK_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply got = Do(c.cmd, c.req, sizeof(GnrRouteRecord));
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(TextOf(got).rfind(c.text, 0), 0u) << TextOf(got);
  }
  // None of the refused calls left a route behind in the instance.
  EXPECT_EQ(+RecordOf(Do(1, Request("r1"), 4096).out).routes, 0u);
}

// Writes and reads back the settings that belong to the module and not to an instance. Their
// requests are a bare 4-byte value or nothing at all, not the full request record.
TEST_F(GnrbDeviceTest, ModuleSettings) {
  ASSERT_EQ(Do(10, Le32(1)).status, 0u);
  Reply level = Do(9, Le32(0), 4);
  ASSERT_EQ(level.status, 0u);
  EXPECT_EQ(level.out, Le32(1));
  // A response one byte too small for the 4-byte value is refused with HXK_BAD_PARAM, whereas the
  // lists answer a short buffer with HXK_LIMIT_EXCEEDED.
  EXPECT_EQ(Do(9, Le32(0), 3).status, uint32_t(HXK_BAD_PARAM));
  ASSERT_EQ(Do(12, Le32(7)).status, 0u);
  // 7 was written and 1 comes back: command 12 keeps only whether the value was zero.
  EXPECT_EQ(Do(11, {}, 4).out, Le32(1));
  ASSERT_EQ(Do(12, Le32(0)).status, 0u);
  EXPECT_EQ(Do(11, {}, 4).out, Le32(0));
  EXPECT_EQ(Do(13, {}, 4).out, Le32(1));
  EXPECT_EQ(Do(12, Rec(3)).status, uint32_t(HXK_BAD_PARAM)) << "at least 4 bytes";
  EXPECT_EQ(Do(104, {}, 4).status, 0u);
  // Nothing changed since the device opened: a poll reports nothing.
  uint32_t events = 1;
  ASSERT_GE(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, 0u);
}

// Takes a policy table through its life by command and then tries the references that a LIF may
// hold to such tables. Every request starts from a copy of `table`, so the table's ID and name
// stay the same throughout.
TEST_F(GnrbDeviceTest, PolicyTablesByCommand) {
  // Reads up to the first zero byte and ignores dataOutLen, because a failed call delivers its
  // text in the buffer without writing the length back. Use it only on replies that carry a
  // terminated text.
  auto text = [](const Reply& r) { return std::string(reinterpret_cast<const char*>(r.out.data())); };
  Request table = Request().U32(GNR_REQ_POLICY_TABLE_ID, 5).Text(GNR_REQ_POLICY_TABLE_NAME, "pl-5");
  ASSERT_EQ(Do(140, table, GNR_ERROR_TEXT_LEN).status, 0u);
  Reply again = Do(140, table, GNR_ERROR_TEXT_LEN);
  EXPECT_EQ(again.status, uint32_t(HXK_EXISTS));
  EXPECT_EQ(text(again), "Policy table exist");
  EXPECT_EQ(again.d.dataOutLen, uint32_t(GNR_ERROR_TEXT_LEN)) << "a failure writes no record back";
  Request policy = Request(table).U32(GNR_REQ_POLICY_PREFIX, inet_addr("10.0.0.0"))
                       .U32(GNR_REQ_POLICY_MASK, inet_addr("255.0.0.0"))
                       .U32(GNR_REQ_POLICY_ACTION, 2);
  ASSERT_EQ(Do(119, policy, GNR_ERROR_TEXT_LEN).status, 0u);
  Reply count = Do(121, table, 4);
  ASSERT_EQ(count.status, 0u);
  EXPECT_EQ(count.out, Le32(1));
  // As in the route list, a mask of 0 asks for every entry of the table.
  Reply all = Do(118, Request(table).U32(GNR_REQ_POLICY_MASK, 0), 4096);
  ASSERT_EQ(all.status, 0u);
  ASSERT_EQ(all.d.dataOutLen, sizeof(GnrPolicyEntryRecord));
  GnrPolicyEntryRecord p;
  std::memcpy(&p, all.out.data(), sizeof p);
  EXPECT_EQ(+p.prefix, inet_addr("10.0.0.0"));
  EXPECT_EQ(+p.mask, inet_addr("255.0.0.0"));
  EXPECT_EQ(+p.action, 2u);
  EXPECT_EQ(Do(118, Request(table).U32(GNR_REQ_POLICY_MASK, 0), sizeof p - 1).status,
            uint32_t(HXK_LIMIT_EXCEEDED));
  Reply missing = Do(120, Request(policy).U32(GNR_REQ_POLICY_PREFIX, inet_addr("11.0.0.0")), GNR_ERROR_TEXT_LEN);
  EXPECT_EQ(missing.status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(text(missing), "Unable to find appropriate policy entry");
  Reply tables = Do(139, Request(), 4096);
  ASSERT_EQ(tables.status, 0u);
  ASSERT_EQ(tables.d.dataOutLen, sizeof(GnrPolicyTableEntryRecord));
  // The name begins 4 bytes into the table record.
  EXPECT_STREQ(reinterpret_cast<const char*>(tables.out.data() + 4), "pl-5");
  // References of a LIF: at most 20, and only of a LIF that is there.
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  Request refs = Request("r1").Text(GNR_REQ_LIF_NAME, "lif-a");
  uint16_t n = 21;
  // The count is a 16-bit field, so two bytes are copied; U32 would also overwrite the two bytes
  // after it.
  std::memcpy(refs.bytes.data() + GNR_REQ_PT_REF_COUNT, &n, 2);
  EXPECT_EQ(Do(143, refs, GNR_ERROR_TEXT_LEN).status, uint32_t(HXK_BAD_PARAM));
  // A count of 1 passes the limit, so the call now gets as far as looking for the LIF, which was
  // not made.
  n = 1;
  std::memcpy(refs.bytes.data() + GNR_REQ_PT_REF_COUNT, &n, 2);
  refs.U32(GNR_REQ_PT_REFS, 5);
  Reply noLif = Do(143, refs, GNR_ERROR_TEXT_LEN);
  EXPECT_EQ(noLif.status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(text(noLif), "Lif policy table reference update fail");
  EXPECT_EQ(Do(142, refs, 386).status, uint32_t(HXK_FAILURE));
  EXPECT_EQ(+RecordOf(Do(1, Request("r1"), 4096).out).id, 1u);
  // The table goes; then there is none to remove.
  ASSERT_EQ(Do(141, table, GNR_ERROR_TEXT_LEN).status, 0u);
  Reply gone = Do(141, table, GNR_ERROR_TEXT_LEN);
  EXPECT_EQ(gone.status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(text(gone), "Policy table not exist");
  EXPECT_EQ(Do(121, table, 4).status, uint32_t(HXK_NOT_FOUND));
}

// Covers the link between the router and a switch, including its teaming policy and uplinks, and
// then the host's pMAC list. Both lists come back as formatted text and not as records.
TEST_F(GnrbDeviceTest, ConnectionsAndPmacsByCommand) {
  const std::string id = "50 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = MakeSwitch(id, "dvs1", "rtr-1");
  auto plumb = [&](const std::string& policy, const std::string& uplinks) {
    return Request()
        .Text(GNR_REQ_CONN_SWITCH_ID, id)
        .Text(GNR_REQ_CONN_PORT_ID, "rtr-1")
        .Text(GNR_REQ_CONN_VMAC, "02:00:00:00:aa:01")
        .Text(GNR_REQ_CONN_TEAM_POLICY, policy)
        .Text(GNR_REQ_CONN_UPLINKS, uplinks);
  };
  std::string many;
  // Builds "up0,up1,...,up32", which is 33 names, with a comma before each one except the first.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("up") + std::to_string(i);
  EXPECT_EQ(Do(15, plumb("srcMacs", "")).status, uint32_t(HXK_BAD_PARAM)) << "a longer name is no policy";
  EXPECT_EQ(Do(15, plumb("srcIp", many)).status, uint32_t(HXK_BAD_PARAM)) << "a 33rd uplink";
  EXPECT_EQ(Do(15, Request(plumb("", "")).Text(GNR_REQ_CONN_SWITCH_ID, "not an identity")).status,
            uint32_t(HXK_BAD_PARAM));
  ASSERT_EQ(Do(15, plumb("", "")).status, 0u);
  // Unlike an instance, a connection that exists can be plumbed again, and the second call updates
  // it. The policy name is matched without regard to case: "SRCMAC" is accepted and shows up as
  // "SrcMac Hashing" in the report.
  EXPECT_EQ(Do(15, plumb("SRCMAC", "up0,up1")).status, 0u) << "an existing connection takes the teaming";
  Reply report = Do(17, Request(), 4096);
  ASSERT_EQ(report.status, 0u);
  // The length comes from dataOutLen, so the string ends where the report ends and does not run on
  // into the untouched rest of the buffer.
  std::string text(reinterpret_cast<const char*>(report.out.data()), report.d.dataOutLen);
  // Fills a column with spaces on the right. "dvs1" in a column of 17 gets 13 spaces, and a string
  // already as wide as the column gets none, because the min keeps the subtraction from going
  // below zero.
  auto pad = [](std::string s, size_t n) { return s.append(n - std::min(n, s.size()), ' '); };
  EXPECT_EQ(text.rfind(pad("dvs1", 17) + " " + pad("rtr-1", 17) + " " + pad("0", 8) +
                           " 02:00:00:00:aa:01\n    Teaming Policy: SrcMac Hashing\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("   Mcast FRP Ref    : 0 "), std::string::npos) << "the module starts in forwarding mode 1";
  Reply tight = Do(17, Request(), 40);
  // The text reports refuse a short buffer with HXK_BUF_TOO_SMALL, where the record lists use
  // HXK_LIMIT_EXCEEDED.
  EXPECT_EQ(tight.status, uint32_t(HXK_BUF_TOO_SMALL));
  EXPECT_EQ(tight.out, Rec(40, kUntouched)) << "nothing copied out";
  Reply cfg = Do(104, Rec(), 4);
  EXPECT_EQ(cfg.out[0] & 0x1, 0x1) << "plumbing sets its configuration bit";

  // The host's pMACs.
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};
  Request pmac = Request().U32(GNR_REQ_PMAC_LABEL, 0x5001);
  std::memcpy(pmac.bytes.data() + GNR_REQ_PMAC, mac, 6);
  ASSERT_EQ(Do(73, pmac).status, 0u);
  EXPECT_EQ(Do(73, pmac).status, uint32_t(HXK_EADDRINUSE));
  Reply list = Do(72, Request(), 4096);
  ASSERT_EQ(list.status, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.out.data()), list.d.dataOutLen),
            pad("0x5001", 17) + " 00:50:56:01:02:03 \n");
  ASSERT_EQ(Do(74, pmac).status, 0u);
  EXPECT_EQ(Do(74, pmac).status, uint32_t(HXK_NOT_FOUND));
  // The empty list is a success with length 0; a failed call would have left 4096 here.
  EXPECT_EQ(Do(72, Request(), 4096).d.dataOutLen, 0u);

  Request del = Request().Text(GNR_REQ_CONN_SWITCH_ID, id);
  ASSERT_EQ(Do(16, del).status, 0u);
  EXPECT_EQ(Do(16, del).status, uint32_t(HXK_NOT_FOUND));
  hxk::net::Switch::Get().DestroyPortset(ps);
}

// Takes LIFs through adding, listing, lookup, statistics, address changes and removal on one
// plumbed switch. "empty" starts without an address and "linked" has one and the link flag, so the
// two records can be told apart by their flags and MACs.
TEST_F(GnrbDeviceTest, LifsByCommand) {
  const std::string id = "60 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs2", "rtr-2");
  auto lif = [&](const std::string& name, const char* addr, const char* mask, uint32_t flags = 0) {
    return LifReq(id, name, addr, mask, flags);
  };
  auto recordOf = [](const Reply& r, size_t i = 0) {
    GnrLifRecord rec;
    std::memcpy(&rec, r.out.data() + i * sizeof rec, sizeof rec);
    return rec;
  };
  ASSERT_EQ(Do(18, lif("empty", "0.0.0.0", "0.0.0.0")).status, 0u);
  ASSERT_EQ(Do(18, lif("linked", "10.0.1.1", "255.255.255.0", GNR_LIF_FLAG_LINK)).status, 0u);
  // The two refusals differ: an unknown switch gives HXK_FAILURE and an unknown instance
  // HXK_NOT_FOUND. Both start from a request that is otherwise complete.
  EXPECT_EQ(Do(18, Request(lif("x", "10.0.2.1", "255.255.255.0")).Text(GNR_REQ_CONN_SWITCH_ID, "no switch")).status,
            uint32_t(HXK_FAILURE));
  EXPECT_EQ(Do(18, Request(lif("x", "10.0.2.1", "255.255.255.0")).Text(GNR_REQ_INSTANCE_NAME, "nope")).status,
            uint32_t(HXK_NOT_FOUND));
  Reply all = Do(20, Request("r1"), 4096);
  ASSERT_EQ(all.status, 0u);
  ASSERT_EQ(all.d.dataOutLen, 2 * sizeof(GnrLifRecord));
  // The records are expected in the order in which the LIFs were added.
  GnrLifRecord e = recordOf(all), l = recordOf(all, 1);
  EXPECT_STREQ(e.name, "empty");
  EXPECT_STREQ(e.switchName, "dvs2");
  EXPECT_EQ(e.flags & 0x4, 0x4u) << "no address";
  // The request for "empty" also carried the 02:...:bb:01 MAC, but a LIF without the link flag
  // gets the common one in its place.
  EXPECT_EQ(std::memcmp(e.mac, GNR_COMMON_VMAC, 6), 0);
  EXPECT_EQ(l.flags & (0x8 | 0x2 | GNR_LIF_FLAG_LINK), 0x8 | 0x2 | GNR_LIF_FLAG_LINK);
  EXPECT_EQ(l.mac[4], 0xbb) << "a link LIF keeps its own MAC";
  EXPECT_EQ(+l.prefixLen, 24u);
  // Two records are needed and one record plus one byte is offered, so the call fails and does not
  // return the first record alone.
  EXPECT_EQ(Do(20, Request("r1"), sizeof(GnrLifRecord) + 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  Reply one = Do(21, lif("linked", "0.0.0.0", "0.0.0.0"), 4096);
  ASSERT_EQ(one.status, 0u);
  EXPECT_EQ(+recordOf(one).addr, inet_addr("10.0.1.1"));
  EXPECT_EQ(Do(21, lif("none", "0.0.0.0", "0.0.0.0"), 4096).status, uint32_t(HXK_FAILURE));
  EXPECT_EQ(Do(21, lif("linked", "0.0.0.0", "0.0.0.0"), sizeof(GnrLifRecord) - 1).status,
            uint32_t(HXK_LIMIT_EXCEEDED));
  Reply stats = Do(22, lif("linked", "0.0.0.0", "0.0.0.0"), GNR_STATS_LEN);
  ASSERT_EQ(stats.status, 0u);
  EXPECT_EQ(stats.d.dataOutLen, GNR_STATS_LEN);
  EXPECT_EQ(stats.out[0], GNR_STATS_LIF);
  EXPECT_EQ(Do(22, lif("linked", "0.0.0.0", "0.0.0.0"), GNR_STATS_LEN - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(Do(22, lif("none", "0.0.0.0", "0.0.0.0"), GNR_STATS_LEN).status, uint32_t(HXK_NOT_FOUND));
  // Addresses: the connected route follows them.
  ASSERT_EQ(Do(25, lif("empty", "10.0.9.1", "255.255.255.0")).status, 0u);
  EXPECT_EQ(Do(35, Request("r1").U32(GNR_REQ_ROUTE_DEST, inet_addr("10.0.9.0")).U32(GNR_REQ_ROUTE_MASK, 24), 4096)
                .status,
            0u);
  // Removing an address needs the mask it was added with. The refusal leaves the address in place,
  // which is why the next call with the right mask succeeds.
  EXPECT_EQ(Do(26, lif("empty", "10.0.9.1", "255.0.0.0")).status, uint32_t(HXK_FAILURE)) << "another mask";
  ASSERT_EQ(Do(26, lif("empty", "10.0.9.1", "255.255.255.0")).status, 0u);
  EXPECT_NE(Do(35, Request("r1").U32(GNR_REQ_ROUTE_DEST, inet_addr("10.0.9.0")).U32(GNR_REQ_ROUTE_MASK, 24), 4096)
                .status,
            0u);
  EXPECT_EQ(Do(31, lif("linked", "0.0.0.0", "0.0.0.0").U32(GNR_REQ_LIF_DI_ADDR, inet_addr("239.1.1.1"))).status,
            uint32_t(HXK_FAILURE))
      << "a VLAN LIF has no multicast address";
  // Without an address the answer is HXK_BAD_PARAM and not the HXK_FAILURE seen above, so the
  // address is checked before the kind of LIF.
  EXPECT_EQ(Do(31, lif("linked", "0.0.0.0", "0.0.0.0")).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(29, lif("linked", "0.0.0.0", "0.0.0.0")).status, 0u);
  EXPECT_EQ(Do(30, lif("none", "0.0.0.0", "0.0.0.0")).status, uint32_t(HXK_NOT_FOUND));
  // The connection stays while LIFs use it; removed LIFs let it go.
  Request del = Request().Text(GNR_REQ_CONN_SWITCH_ID, id);
  EXPECT_EQ(Do(16, del).status, uint32_t(HXK_FAILURE));
  for (const char* n : {"empty", "linked"}) ASSERT_EQ(Do(19, lif(n, "0.0.0.0", "0.0.0.0")).status, 0u) << n;
  EXPECT_EQ(Do(19, lif("empty", "0.0.0.0", "0.0.0.0")).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(20, Request("r1"), 4096).d.dataOutLen, 0u);
  ASSERT_EQ(Do(16, del).status, 0u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

// Bridges in the loaded module: a bridge with two VLAN LIFs on a plumbed
// switch, listed; its LIFs hold the connection; the bridge itself is left
// for the unload to take.
TEST_F(GnrbDeviceTest, BridgesByCommand) {
  const std::string id = "70 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = MakeSwitch(id, "dvs3", "rtr-3");
  ASSERT_EQ(Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, id).Text(GNR_REQ_CONN_PORT_ID, "rtr-3")).status, 0u);
  // Bridge commands use the request's fields in their own way. The first field holds the bridge's
  // name, and offset 64 holds its ID in command 52 but the switch identity in command 56, where
  // the LIF name goes to offset 192.
  ASSERT_EQ(Do(52, Request("br1").U32(64, 7)).status, 0u);
  auto lif = [&](const std::string& name, uint32_t vlan) {
    return Request("br1").Text(64, id).Text(192, name).U32(GNR_REQ_LIF_TYPE, 1).U32(GNR_REQ_LIF_ID, vlan);
  };
  ASSERT_EQ(Do(56, lif("b10", 10)).status, 0u);
  ASSERT_EQ(Do(56, lif("b20", 20)).status, 0u);
  const uint32_t kRecord = 393;
  Reply all = Do(60, Request(), 4096);
  ASSERT_EQ(all.status, 0u);
  ASSERT_EQ(all.d.dataOutLen, kRecord);
  uint32_t networks = 0, bridgeId = 0;
  // The bridge record is read by offset: the number of networks at byte 8, the name at 12 and the
  // bridge's ID at 76. The copies avoid reading 32-bit values through a misaligned pointer.
  std::memcpy(&networks, all.out.data() + 8, 4);
  std::memcpy(&bridgeId, all.out.data() + 76, 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(all.out.data() + 12), "br1");
  EXPECT_EQ(networks, 2u);
  EXPECT_EQ(bridgeId, 7u);
  EXPECT_EQ(Do(61, Request("br1"), kRecord - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  Request del = Request().Text(GNR_REQ_CONN_SWITCH_ID, id);
  EXPECT_EQ(Do(16, del).status, uint32_t(HXK_FAILURE)) << "the bridge's LIFs hold the connection";
  // A bridge that still has LIFs cannot be removed and answers HXK_BUSY.
  EXPECT_EQ(Do(53, Request("br1")).status, uint32_t(HXK_BUSY));
  // The LIFs are removed with VLAN 0 in the request, though they were made with 10 and 20: the
  // name is what identifies them.
  for (const char* n : {"b10", "b20"}) ASSERT_EQ(Do(57, lif(n, 0)).status, 0u) << n;
  ASSERT_EQ(Do(16, del).status, 0u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

// Overlay LIFs on vs0: the router port becomes a trunk of the overlay and
// holds a LIF's network (its multicast address pushed) from the connection's
// queue; a remove waits there for the reference to go, and the last LIF
// takes the trunk with it. Without an overlay on the switch the reference
// fails, is counted and logged, and the remove completes all the same.
class GnrbOverlayLifTest : public GnrbDeviceTest {
 protected:
  // Set in the constructor so that the identity is already there when the base class's SetUp and
  // MakeVs0 run.
  GnrbOverlayLifTest() { vs0GnsId_ = kId; }
  static constexpr const char* kId = "70 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  Request OverlayLif(const std::string& name, uint32_t vni, const char* mcast) {
    const std::string addr = "10." + std::to_string(vni % 256) + ".5.1";
    return LifReq(kId, name, addr.c_str(), "255.255.255.0")
        .U32(GNR_REQ_LIF_TYPE, 2)
        .U32(GNR_REQ_LIF_ID, vni)
        .U32(GNR_REQ_LIF_DI_ADDR, inet_addr(mcast));
  }
  // OK while the port holds the network, HXK_NOT_FOUND once it does not.
  HXK_ReturnStatus Holds(hxk_Portset* ps, hxk_PortID port, uint32_t vni) {
    // The function is fetched from the loaded module by its exported name. If the lookup fails,
    // the caller gets HXK_FAILURE, which is neither of the two answers the tests wait for.
    auto holds = gnl2test::Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, hxk_Bool*)>(
        "OZNL2_PortNetworkRefIsBUMEnabled");
    EXPECT_NE(holds, nullptr);
    if (holds == nullptr) return HXK_FAILURE;
    return holds(ps, port, vni, nullptr);
  }
  // A failed call would leave dataOutLen at 4096, so 0 means that the list was read and is empty.
  bool NoLifs() { return Do(20, Request("r1"), 4096).d.dataOutLen == 0; }
  // vs0 with the overlay on, the router's connection on its port "rtr-1"
  // and instance r1; null on failure.
  hxk_Portset* PlumbOverlay() {
    hxk_Portset* ps = MakeVs0();
    // The steps run from left to right and stop at the first failure. The overlay is switched on
    // before the router connects, and the port is registered before command 15 names it.
    if (ps == nullptr || SwitchProp("com.talvor.ozn.gnl2.enabled", "true") != HXK_OK ||
        hxk_GNSAddZVPort(kId, "rtr-1") != HXK_OK ||
        Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, kId).Text(GNR_REQ_CONN_PORT_ID, "rtr-1")).status != 0 ||
        Do(2, NewInstance("r1", 1)).status != 0)
      return nullptr;
    return ps;
  }
  // The overlay's calls that add and remove a trunk port's neighbour
  // entries.
  using Neighbor = HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, const OZNL2_NeighborEntry*);
  static std::pair<Neighbor, Neighbor> NeighborCalls() {
    return {gnl2test::Export<Neighbor>("OZNL2_AddNeighborEntry"),
            gnl2test::Export<Neighbor>("OZNL2_RemoveNeighborEntry")};
  }
  // Hides the base class's Unplumb, which takes an identity. The given VM ports leave vs0 together
  // with the switch, after the router's connection has gone.
  void Unplumb(hxk_Portset* ps, const std::vector<hxk_PortID>& vms = {}) {
    EXPECT_EQ(Do(16, Request().Text(GNR_REQ_CONN_SWITCH_ID, kId)).status, 0u);
    EXPECT_EQ(LeaveVs0(vms, ps), HXK_OK);
  }
};

// Follows two overlay LIFs that share one trunk. The commands return before the connection's queue
// has done its work, so the test waits for log lines or polls the state and does not check right
// after a command.
TEST_F(GnrbOverlayLifTest, AnOverlayLifHoldsItsNetworkWhileItLives) {
  hxk_Portset* ps = PlumbOverlay();
  ASSERT_NE(ps, nullptr);
  std::vector<hxk::net::PortInfo> ports = hxk::net::Switch::Get().Ports(ps);
  // The router's own port is the only one on the switch, so the first entry is the one that
  // becomes the trunk.
  ASSERT_EQ(ports.size(), 1u);
  const hxk_PortID port = ports[0].id;

  ASSERT_EQ(Do(18, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  ASSERT_TRUE(WaitLog("Enabled vxlan trunk"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Holds(ps, port, 5001) == HXK_OK; }))
      << "a failed multicast push would have dropped the reference";
  // This LIF has no multicast address, yet its network must still be held; the address is supplied
  // later by command 31.
  ASSERT_EQ(Do(18, OverlayLif("vx2", 5002, "0.0.0.0")).status, 0u);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Holds(ps, port, 5002) == HXK_OK; }));
  // A new multicast address goes through the queue to the held network.
  ASSERT_EQ(Do(31, OverlayLif("vx2", 5002, "239.1.1.2")).status, 0u);
  EXPECT_EQ(Do(31, OverlayLif("vx2", 5002, "0.0.0.0")).status, uint32_t(HXK_BAD_PARAM));

  ASSERT_EQ(Do(19, OverlayLif("vx1", 5001, "0.0.0.0")).status, 0u) << "the detach goes on in the queue";
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Holds(ps, port, 5001) == HXK_NOT_FOUND; }));
  EXPECT_EQ(Holds(ps, port, 5002), HXK_OK) << "the other LIF keeps its network";
  // Checked while vx2 still exists. It has meaning only after the wait above has shown that the
  // detach of vx1 is through.
  EXPECT_EQ(LogCount("Destroyed vxlan trunk"), 0u) << "a LIF still uses the trunk";
  ASSERT_EQ(Do(19, OverlayLif("vx2", 5002, "0.0.0.0")).status, 0u);
  ASSERT_TRUE(WaitLog("Destroyed vxlan trunk"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return NoLifs(); }));
  // Counted last, once the trunk and both LIFs are gone, so that a failure logged at any point of
  // their lives is caught.
  for (const char* failure : {"Unable to", "Failed to ref", "Failed dynamic unref", "VXLAN trunk status"})
    EXPECT_EQ(LogCount(failure), 0u) << failure;
  Unplumb(ps);
}

// The LIF's address is published as a static entry of its own network on
// the trunk port while the LIF lives, and withdrawn with it.
TEST_F(GnrbOverlayLifTest, AnOverlayLifPublishesItsAddressOnItsNetwork) {
  const auto [add, remove] = NeighborCalls();
  ASSERT_TRUE(add && remove);
  hxk_Portset* ps = PlumbOverlay();
  ASSERT_NE(ps, nullptr);
  const hxk_PortID port = hxk::net::Switch::Get().Ports(ps).at(0).id;
  ASSERT_EQ(Do(18, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);

  OZNL2_NeighborEntry e{5001, {}, OZNL2_NEIGHBOR_STATIC, 0, {10, 137, 5, 1}, 0};
  OZNL2_NeighborEntry elsewhere = e;
  elsewhere.vni = 5002;
  OZNL2_NeighborEntry learned = e;
  learned.flags = 0;
  // The overlay's table changes with the portset held, as the router's
  // dispatcher changes it meanwhile.
  auto held = [&](auto call, OZNL2_NeighborEntry* entry) -> HXK_ReturnStatus {
    hxk_Portset* h = nullptr;
    // When the acquire fails nothing is held and there is nothing to release. Once it has
    // succeeded, the release must follow the call whatever its status.
    if (hxk_PortsetAcquireByPortID(port, 1, &h) != HXK_OK) return HXK_FAILURE;
    const auto st = static_cast<HXK_ReturnStatus>(call(ps, port, entry));
    hxk_PortsetRelease(h);
    return st;
  };
  // Taking the entry out shows it is there; it goes straight back.
  ASSERT_TRUE(ozn::testing::Eventually([&] { return held(remove, &e) == HXK_OK; }));
  ASSERT_EQ(held(add, &e), HXK_OK);
  EXPECT_NE(held(remove, &elsewhere), HXK_OK) << "published on the LIF's own network";
  EXPECT_NE(held(remove, &learned), HXK_OK) << "published as a static entry";

  ASSERT_EQ(Do(19, OverlayLif("vx1", 5001, "0.0.0.0")).status, 0u);
  ASSERT_TRUE(WaitLog("Destroyed vxlan trunk"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return NoLifs(); }));
  for (const char* failure : {"Failed static ARP", "Failed to acquire"}) EXPECT_EQ(LogCount(failure), 0u) << failure;
  Unplumb(ps);
}

// The address leaves its network when it changes and when its LIF goes,
// while another LIF keeps the trunk (and with it the port's entries).
TEST_F(GnrbOverlayLifTest, AnOverlayLifWithdrawsItsAddressFromItsNetwork) {
  const auto [add, remove] = NeighborCalls();
  ASSERT_TRUE(add && remove);
  hxk_Portset* ps = PlumbOverlay();
  ASSERT_NE(ps, nullptr);
  const hxk_PortID port = hxk::net::Switch::Get().Ports(ps).at(0).id;
  // vx2 is there only to keep the trunk alive. If vx1 were alone, its removal would destroy the
  // trunk and the entries with it, and the test could not tell whether the address itself was
  // withdrawn.
  ASSERT_EQ(Do(18, OverlayLif("vx2", 5002, "239.1.1.2")).status, 0u);
  ASSERT_EQ(Do(18, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  // Taking an entry out shows it was there; it goes straight back, both
  // with the portset held, as the router's dispatcher changes the table.
  auto published = [&](uint8_t subnet) {
    OZNL2_NeighborEntry e{5001, {}, OZNL2_NEIGHBOR_STATIC, 0, {10, 137, subnet, 1}, 0};
    std::memcpy(e.mac, GNR_COMMON_VMAC, sizeof e.mac);
    hxk_Portset* h = nullptr;
    if (hxk_PortsetAcquireByPortID(port, 1, &h) != HXK_OK) return false;
    const bool was = remove(ps, port, &e) == HXK_OK;
    if (was) {
      EXPECT_EQ(add(ps, port, &e), HXK_OK);
    }
    hxk_PortsetRelease(h);
    return was;
  };
  ASSERT_TRUE(ozn::testing::Eventually([&] { return published(5); }));

  ASSERT_EQ(Do(26, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  ASSERT_EQ(Do(25, LifReq(kId, "vx1", "10.137.6.1", "255.255.255.0")).status, 0u);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return published(6); }));
  // Tested once, without waiting: the withdrawal was asked for before the new address, so it must
  // be through by the time the new one is seen.
  EXPECT_FALSE(published(5)) << "the old address was withdrawn";

  ASSERT_EQ(Do(19, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  ASSERT_TRUE(WaitLog("Detach complete"));
  EXPECT_FALSE(published(6)) << "the address went with its LIF";
  // The trunk is still there, so the missing address above was withdrawn by itself and did not
  // just vanish with the port's entries.
  EXPECT_EQ(LogCount("Destroyed vxlan trunk"), 0u);
  EXPECT_EQ(LogCount("Failed static ARP"), 0u);

  ASSERT_EQ(Do(19, OverlayLif("vx2", 5002, "0.0.0.0")).status, 0u);
  ASSERT_TRUE(WaitLog("Destroyed vxlan trunk"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return NoLifs(); }));
  Unplumb(ps);
}

// The router's callback is the overlay's while the port is a trunk, takes
// the overlay's events about the LIF's network, and is taken away before
// trunking stops.
TEST_F(GnrbOverlayLifTest, TheTrunkHearsTheOverlaysEventsWhileItLasts) {
  const int l2 = hxku_open(GNL2_DEV_PATH, 0);
  ASSERT_GE(l2, 0);
  // The overlay module's log level is set through its own device before anything is plumbed,
  // because the test reads that module's log lines below. The setting stays after the descriptor
  // is closed.
  EXPECT_EQ(ozn::testing::IoctlCall(l2, GNL2_IOC_SET_LOG_LEVEL, Le32(3), 0).status, 0u);
  hxku_close(l2);
  hxk_Portset* ps = PlumbOverlay();
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(Do(18, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  ASSERT_TRUE(WaitLog("Enabled vxlan trunk"));
  std::shared_ptr<hxk::net::MemPort> mem;
  const hxk_PortID vm = ConnectMemPort(ps, "vm1.eth0", {0x02, 0, 0, 0, 0x10, 1}, false, false, &mem);
  // The network number is stored as a port property in network byte order. It puts the VM's port
  // on the LIF's network, 5001, so that the overlay has something to report about it.
  uint32_t vni = htonl(5001);
  ASSERT_EQ(hxk_GNSPortDataSet(vm, "com.talvor.net.vxlan.id", &vni, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  // Lets the events raised by the new port run to their end while the trunk and its callback still
  // exist.
  host().drainEvents();

  ASSERT_EQ(Do(19, OverlayLif("vx1", 5001, "0.0.0.0")).status, 0u);
  ASSERT_TRUE(WaitLog("Destroyed vxlan trunk"));
  std::vector<std::string> seen;
  for (const std::string& line : host().logLines()) {
    const size_t at = line.find("Set Event Notification callback to[");
    // 35 is the length of the text searched for, so the rest of the line is the printed pointer
    // and the closing bracket. "(nil)]" means that the callback was taken away; anything else
    // means that one was set.
    if (at != std::string::npos) seen.push_back(line.substr(at + 35) == "(nil)]" ? "cleared" : "set");
    if (line.find("Destroyed vxlan trunk") != std::string::npos) seen.push_back("destroyed");
  }
  // The exact sequence matters: one registration, then its removal, and only after that the end of
  // the trunk. A callback left in place until after the trunk was gone would give a different
  // order.
  EXPECT_EQ(seen, (std::vector<std::string>{"set", "cleared", "destroyed"}));
  EXPECT_EQ(LogCount("Failed to register Event Notification"), 0u);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return NoLifs(); }));
  Unplumb(ps, {vm});
}

TEST_F(GnrbOverlayLifTest, WithoutAnOverlayTheReferenceFailsAndTheRemoveCompletes) {
  // vs0 is made without setting the property that PlumbOverlay uses to enable the overlay.
  hxk_Portset* ps = MakeVs0();
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(hxk_GNSAddZVPort(kId, "rtr-1"), HXK_OK);
  ASSERT_EQ(Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, kId).Text(GNR_REQ_CONN_PORT_ID, "rtr-1")).status, 0u);
  ASSERT_EQ(Do(2, NewInstance("r1", 1)).status, 0u);
  ASSERT_EQ(Do(18, OverlayLif("vx1", 5001, "239.1.1.1")).status, 0u);
  ASSERT_TRUE(WaitLog("Failed to Create VXLAN trunk"));
  ASSERT_TRUE(WaitLog("Failed to ref overlay network status"));
  // The LIF never got its reference, so there is nothing to release; the remove must still finish
  // and not wait for it.
  ASSERT_EQ(Do(19, OverlayLif("vx1", 5001, "0.0.0.0")).status, 0u);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return NoLifs(); }));
  EXPECT_EQ(LogCount("Unref"), 0u) << "no reference was held";
  ASSERT_EQ(Do(16, Request().Text(GNR_REQ_CONN_SWITCH_ID, kId)).status, 0u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

TEST_F(GnrbDeviceTest, NeighboursByCommand) {
  const std::string id = "70 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs3", "rtr-3");
  ASSERT_EQ(Do(18, LifReq(id, "a", "10.0.1.1", "255.255.255.0")).status, 0u);
  ASSERT_EQ(Do(18, LifReq(id, "b", "10.0.2.1", "255.255.255.0")).status, 0u);
  // A neighbour request for instance "r1". The same builder serves adding, deleting, clearing and
  // listing, where the proxy byte also chooses what is listed: with 1 the dump starts with the
  // proxy entry.
  auto arp = [&](const std::string& lif, const char* addr, const std::string& mac = "", uint8_t proxy = 0) {
    Request r = Request("r1").Text(GNR_REQ_LIF_NAME, lif).U32(GNR_REQ_ARP_ADDR, inet_addr(addr));
    r.Text(GNR_REQ_ARP_MAC, mac);
    r.bytes[GNR_REQ_ARP_PROXY] = proxy;
    return r;
  };
  auto text = [](const Reply& r) { return std::string(reinterpret_cast<const char*>(r.out.data()), r.d.dataOutLen); };
  // Three bytes are not a whole MAC and are refused as a bad parameter; the unknown LIF in the
  // next line fails with HXK_FAILURE though its MAC is good.
  EXPECT_EQ(Do(37, arp("a", "10.0.1.5", "aa:bb:cc")).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(37, arp("none", "10.0.1.5", "02:00:00:00:00:05")).status, uint32_t(HXK_FAILURE));
  ASSERT_EQ(Do(37, arp("a", "10.0.1.5", "02:00:00:00:00:05")).status, 0u);
  ASSERT_EQ(Do(37, arp("b", "10.0.2.6", "02:00:00:00:00:06")).status, 0u);
  ASSERT_EQ(Do(37, arp("a", "10.0.1.9", "", 1)).status, 0u) << "a proxy entry needs no MAC";
  std::string one = text(Do(39, arp("a", "0.0.0.0"), 4096));
  EXPECT_NE(one.find("10.0.1.5          02:00:00:00:00:05    VS         permanent"), std::string::npos) << one;
  EXPECT_NE(one.find("10.0.1.1 "), std::string::npos) << "the LIF's own address";
  // The entry on the other LIF must not appear in a list that names one LIF.
  EXPECT_EQ(one.find("10.0.2.6"), std::string::npos);
  std::string all = text(Do(39, arp("", "0.0.0.0"), 4096));
  EXPECT_NE(all.find("10.0.2.6"), std::string::npos) << all;
  Request filtered = arp("", "0.0.0.0").U32(GNR_REQ_ARP_ADDR_FILTER, inet_addr("10.0.2.6"));
  std::string only = text(Do(39, filtered, 4096));
  // Each entry is one line, so counting the line ends counts the entries: the filter leaves
  // exactly one.
  EXPECT_EQ(std::count(only.begin(), only.end(), '\n'), 1) << only;
  std::string proxies = text(Do(39, arp("a", "0.0.0.0", "", 1), 4096));
  EXPECT_EQ(proxies.rfind("10.0.1.9 ", 0), 0u) << proxies;
  EXPECT_EQ(Do(39, arp("a", "0.0.0.0"), 40).status, uint32_t(HXK_BUF_TOO_SMALL));
  // A delete needs no MAC; a clear keeps the LIF's own address.
  ASSERT_EQ(Do(38, arp("b", "10.0.2.6")).status, 0u);
  EXPECT_EQ(text(Do(39, arp("b", "0.0.0.0"), 4096)).find("10.0.2.6"), std::string::npos);
  ASSERT_EQ(Do(40, arp("a", "0.0.0.0")).status, 0u);
  std::string cleared = text(Do(39, arp("a", "0.0.0.0"), 4096));
  EXPECT_EQ(cleared.find("10.0.1.5"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("10.0.1.1 "), std::string::npos);
  EXPECT_EQ(Do(40, arp("", "0.0.0.0")).status, 0u) << "no LIF: nothing cleared";
  EXPECT_EQ(Do(40, arp("none", "0.0.0.0")).status, uint32_t(HXK_FAILURE));
  // Command 116 clears IPv6 neighbours. This LIF was given none, and that is still a success.
  EXPECT_EQ(Do(116, arp("a", "0.0.0.0")).status, 0u);
  // The LIFs hold the connection, so they have to go before Unplumb can remove it.
  for (const char* n : {"a", "b"}) ASSERT_EQ(Do(19, LifReq(id, n)).status, 0u);
  Unplumb(id, ps);
}

TEST_F(GnrbDeviceTest, Ipv6NeighboursAndTheSyncStateByCommand) {
  const std::string id = "71 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs4", "rtr-4");
  ASSERT_EQ(Do(18, LifReq(id, "a", "10.0.1.1", "255.255.255.0")).status, 0u);
  ASSERT_EQ(Do(18, LifReq(id, "b", "10.0.2.1", "255.255.255.0")).status, 0u);
  // The address goes in as the 16 bytes that inet_pton writes, already in network order. The
  // neighbour commands take the LIF name from a field of their own, while the dump below uses the
  // general LIF name field.
  auto nd = [&](const std::string& lif, const char* addr, const std::string& mac = "", uint8_t proxy = 0) {
    Request r = Request("r1").Text(GNR_REQ_ND_LIF, lif).Text(GNR_REQ_ND_MAC, mac);
    inet_pton(AF_INET6, addr, r.bytes.data() + GNR_REQ_ND_ADDR);
    r.bytes[GNR_REQ_ARP_PROXY] = proxy;
    return r;
  };
  auto dump = [&](const std::string& lif, const char* filter = "::") {
    Request r = Request("r1").Text(GNR_REQ_LIF_NAME, lif);
    inet_pton(AF_INET6, filter, r.bytes.data() + GNR_REQ_ND_ADDR_FILTER);
    Reply got = Do(115, r, 4096);
    EXPECT_EQ(got.status, 0u);
    return std::string(reinterpret_cast<const char*>(got.out.data()), got.d.dataOutLen);
  };
  struct {
    const char* name;
    Request req;
    uint32_t status;
  } refused[] = {
      {"a MAC that does not parse", nd("a", "2001:db8:1::5", "aa:bb"), HXK_BAD_PARAM},
      {"no such LIF", nd("none", "2001:db8:1::5", "02:00:00:00:00:05"), HXK_FAILURE},
      {"no such instance", Request("r9").Text(GNR_REQ_ND_LIF, "a").Text(GNR_REQ_ND_MAC, "02:00:00:00:00:05"),
       HXK_NOT_FOUND},
  };
  for (auto& r : refused) EXPECT_EQ(Do(111, r.req).status, r.status) << r.name;
  ASSERT_EQ(Do(111, nd("a", "2001:db8:1::5", "02:00:00:00:00:05")).status, 0u);
  ASSERT_EQ(Do(111, nd("b", "fe80::6", "02:00:00:00:00:06")).status, 0u);
  ASSERT_EQ(Do(111, nd("a", "2001:db8:1::9", "", 1)).status, 0u) << "a proxy entry needs no MAC";
  const std::string one = dump("a");
  // IPv6 addresses are listed with all eight groups and their leading zeros, so the short form
  // 2001:db8:1::5 would not be found.
  EXPECT_NE(one.find("2001:0db8:0001:0000:0000:0000:0000:0005 02:00:00:00:00:05    VS         permanent"),
            std::string::npos)
      << one;
  EXPECT_EQ(one.find("02:00:00:00:00:06"), std::string::npos) << one;
  // Every LIF, through an address filter that the link-local key meets.
  const std::string only = dump("", "fe80::6");
  EXPECT_EQ(std::count(only.begin(), only.end(), '\n'), 1) << only;
  EXPECT_NE(only.find("02:00:00:00:00:06"), std::string::npos) << only;
  ASSERT_EQ(Do(112, nd("b", "fe80::6")).status, 0u);
  EXPECT_EQ(dump("b").find("02:00:00:00:00:06"), std::string::npos);
  ASSERT_EQ(Do(116, Request("r1").Text(GNR_REQ_LIF_NAME, "a")).status, 0u);
  EXPECT_EQ(dump("a"), "");

  // The sync state: its word as command 87 leaves it, in block 0.
  EXPECT_EQ(Do(86, Request("r1"), GNR_SYNC_STATE_LEN - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(Do(87, Request("r9").U32(GNR_REQ_SYNC_STATE, 5)).status, uint32_t(HXK_NOT_FOUND));
  ASSERT_EQ(Do(87, Request("r1").U32(GNR_REQ_SYNC_STATE, 0x5)).status, 0u);
  Reply sync = Do(86, Request("r1"), GNR_SYNC_STATE_LEN);
  ASSERT_EQ(sync.status, 0u);
  ASSERT_EQ(sync.d.dataOutLen, GNR_SYNC_STATE_LEN);
  uint32_t word = 0;
  // The state word stands 8 bytes into the answer and must come back exactly as command 87 stored
  // it.
  std::memcpy(&word, sync.out.data() + 8, 4);
  EXPECT_EQ(word, 0x5u);
  for (const char* n : {"a", "b"}) ASSERT_EQ(Do(19, LifReq(id, n)).status, 0u);
  Unplumb(id, ps);
}

// Three groups of LIF-related commands on one setup: the counters, the relay servers, and the
// flushes with the poll events they cause. The hard flush near the end removes the LIF, so no
// removal by command comes before Unplumb.
TEST_F(GnrbDeviceTest, CountersRelaysAndFlushesByCommand) {
  const std::string id = "80 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs4", "rtr-4");
  ASSERT_EQ(Do(18, LifReq(id, "a", "10.0.1.1", "255.255.255.0")).status, 0u);
  // The control-plane counters as the tools read them.
  Reply stats = Do(5, Request("r1"), GNR_STATS_LEN);
  ASSERT_EQ(stats.status, 0u);
  uint64_t lifAdds = 0;
  // The 64-bit counter starts at byte 92 of the statistics. It must be 1 because exactly one LIF
  // has been added so far, and 0 again after command 6 clears the counters.
  std::memcpy(&lifAdds, stats.out.data() + 92, 8);
  EXPECT_EQ(lifAdds, 1u) << "Num Lif ADD RX";
  EXPECT_EQ(Do(5, Request("r1"), GNR_STATS_LEN - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  ASSERT_EQ(Do(6, Request("r1")).status, 0u);
  std::memcpy(&lifAdds, Do(5, Request("r1"), GNR_STATS_LEN).out.data() + 92, 8);
  EXPECT_EQ(lifAdds, 0u);
  EXPECT_EQ(Do(6, Request("none")).status, uint32_t(HXK_NOT_FOUND));

  // Relay servers: at most 8; an IPv4 and an IPv6 one read back.
  Request relay = LifReq(id, "a").U32(GNR_REQ_RELAY_COUNT, 9);
  EXPECT_EQ(Do(32, relay).status, uint32_t(HXK_BAD_PARAM));
  // Each server takes 20 bytes, 16 for the address and 4 for a type. The first has its address at
  // offset 0 and its type, 1, at 16; the second has its address at 20, of which only the first
  // byte is set to 0xfd, and its type, 3, at 36.
  relay.U32(GNR_REQ_RELAY_COUNT, 2).U32(GNR_REQ_RELAY_SERVERS, inet_addr("10.9.9.9")).U32(GNR_REQ_RELAY_SERVERS + 16, 1);
  relay.bytes[GNR_REQ_RELAY_SERVERS + 20] = 0xfd;
  relay.U32(GNR_REQ_RELAY_SERVERS + 36, 3);
  ASSERT_EQ(Do(32, relay).status, 0u);
  GnrLifRecord rec;
  std::memcpy(&rec, Do(21, LifReq(id, "a"), 4096).out.data(), sizeof rec);
  EXPECT_EQ(+rec.relayServers, 2u);
  EXPECT_EQ(rec.relay[1].addr[0], 0xfd);
  // This flag is set while the LIF has relay servers.
  EXPECT_TRUE(rec.flags & 0x4000);
  ASSERT_EQ(Do(32, LifReq(id, "a").U32(GNR_REQ_RELAY_COUNT, 0)).status, 0u) << "relaying off";
  std::memcpy(&rec, Do(21, LifReq(id, "a"), 4096).out.data(), sizeof rec);
  EXPECT_EQ(+rec.relayServers, 0u);

  // A neighbour entry by address; the LIF's own address stays.
  Request entry = Request("r1").Text(GNR_REQ_LIF_NAME, "a").U32(GNR_REQ_ARP_ADDR, inet_addr("10.0.1.7"));
  ASSERT_EQ(Do(37, Request(entry).Text(GNR_REQ_ARP_MAC, "02:00:00:00:00:07")).status, 0u);
  // Flushes name the instance by its ID and not by its name. PlumbWithInstance gave "r1" the ID 1,
  // and there is no instance 9, which the refused calls use.
  auto flush = [](uint32_t inst, uint8_t kind, uint8_t option = 0, uint8_t complete = 0) {
    Request r = Request().U32(GNR_REQ_FLUSH_INSTANCE, inst);
    r.bytes[GNR_REQ_FLUSH_COMPLETE] = complete;
    r.bytes[GNR_REQ_FLUSH_KIND] = kind;
    r.bytes[GNR_REQ_FLUSH_OPTION] = option;
    return r;
  };
  Request one = flush(1, 4).Text(GNR_REQ_FLUSH_LIF, "a").U32(GNR_REQ_FLUSH_ADDR, inet_addr("10.0.1.7"));
  ASSERT_EQ(Do(79, one).status, 0u);
  ASSERT_EQ(Do(79, one).status, 0u) << "no entry: still OK";
  // Naming the LIF's own address is accepted, but the dump below still shows it.
  EXPECT_EQ(Do(79, Request(one).U32(GNR_REQ_FLUSH_ADDR, inet_addr("10.0.1.1"))).status, 0u);
  Reply dump = Do(39, entry, 4096);
  std::string arps(reinterpret_cast<const char*>(dump.out.data()), dump.d.dataOutLen);
  EXPECT_EQ(arps.find("10.0.1.7"), std::string::npos) << arps;
  EXPECT_NE(arps.find("10.0.1.1 "), std::string::npos) << "the interface entry is not flushed";
  EXPECT_EQ(Do(79, flush(9, 4).Text(GNR_REQ_FLUSH_LIF, "a")).status, uint32_t(HXK_NOT_FOUND));

  // A soft flush of LIFs keeps those the device added; a hard one takes
  // them all and tells the pollers, once.
  ASSERT_EQ(Do(79, flush(1, 2, 1)).status, 0u);
  ASSERT_EQ(Do(79, flush(1, 2, 0, 1)).status, 0u);
  EXPECT_EQ(Do(20, Request("r1"), 4096).d.dataOutLen, sizeof(GnrLifRecord));
  uint32_t events = 0;
  // Takes whatever events are already pending, so that the next poll can only report what the hard
  // flush causes.
  ASSERT_GE(hxku_poll(fd_, &events), 0);
  // 0xffffffff stands for all instances: r1 has the ID 1 and loses its LIF as well.
  ASSERT_EQ(Do(79, flush(0xffffffffu, 2)).status, 0u);
  EXPECT_EQ(Do(20, Request("r1"), 4096).d.dataOutLen, 0u);
  ASSERT_GE(hxku_poll(fd_, &events), 0);
  EXPECT_NE(events, 0u) << "the change is seen";
  ASSERT_GE(hxku_poll(fd_, &events), 0);
  EXPECT_EQ(events, 0u) << "and seen once";
  EXPECT_EQ(Do(79, flush(0xffffffffu, 1)).status, 0u);
  EXPECT_EQ(Do(79, flush(9, 1)).status, uint32_t(HXK_NOT_FOUND));
  Unplumb(id, ps);
}

// Four tools at once: route churn, LIF and neighbour churn with the
// connection's queue running overlay LIF operations, readers of every
// list, and an instance with 10,000 routes made and destroyed; the lock
// ranks are checked on every path they take (and races by the TSan build).
TEST_F(GnrbDeviceTest, FourToolsAtOnce) {
  const std::string id = "90 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs5", "rtr-5");
  ASSERT_EQ(Do(18, LifReq(id, "a", "10.0.1.1", "255.255.255.0")).status, 0u);
  // Each tool opens the device itself, as separate programs would, so no two threads share a
  // descriptor. A failed open ends only its own thread, but gtest still records the failure.
  auto tool = [](auto body) {
    return std::thread([body] {
      int fd = hxku_open("/dev/" GNR_DEVICE_NAME, 0);
      ASSERT_GE(fd, 0);
      body(fd);
      hxku_close(fd);
    });
  };
  auto ok = [](const Reply& r) { return r.status == 0; };
  // Counts the failures of all threads in one atomic number, which is checked once they have been
  // joined.
  std::atomic<int> failures{0};
  std::thread routes = tool([&](int fd) {
    char d[32];
    for (int round = 0; round < 5; ++round)
      for (int i = 0; i < 200; ++i) {
        snprintf(d, sizeof d, "60.%d.%d.0", round, i);
        // Every other route goes again at once.
        if (!ok(Call(fd, 33, RouteReq("r1", d, "255.255.255.0", "Null"), GNR_ERROR_TEXT_LEN))) ++failures;
        // Odd i are deleted right after they are added. Each of the 5 rounds adds 200 routes and
        // takes 100 away, so r1 keeps growing while the readers list it.
        if ((i & 1) && !ok(Call(fd, 34, RouteReq("r1", d, "255.255.255.0", "Null"), GNR_ERROR_TEXT_LEN)))
          ++failures;
      }
  });
  std::thread lifs = tool([&](int fd) {
    Request entry = Request("r1").Text(GNR_REQ_LIF_NAME, "b").U32(GNR_REQ_ARP_ADDR, inet_addr("10.0.2.7"));
    entry.Text(GNR_REQ_ARP_MAC, "02:00:00:00:00:07");
    for (int i = 0; i < 100; ++i) {
      // Each round adds "b" afresh, so a removal that had not fully taken effect when command 19
      // returned would show up as a failed add in the next round.
      if (!ok(Call(fd, 18, LifReq(id, "b", "10.0.2.1", "255.255.255.0"), 0))) ++failures;
      if (!ok(Call(fd, 37, entry, 0))) ++failures;
      Call(fd, 39, Request("r1").Text(GNR_REQ_LIF_NAME, "b"), 4096);
      if (!ok(Call(fd, 19, LifReq(id, "b"), 0))) ++failures;
      // An overlay LIF's reference, address, trunk and detach run in the
      // connection's queue while the others go on.
      const std::string vx = "vx" + std::to_string(i);
      Request overlay = LifReq(id, vx, "10.9.0.1", "255.255.255.0")
                            .U32(GNR_REQ_LIF_TYPE, 2)
                            .U32(GNR_REQ_LIF_ID, 5000 + static_cast<uint32_t>(i))
                            .U32(GNR_REQ_LIF_DI_ADDR, inet_addr("239.1.1.1"));
      if (!ok(Call(fd, 18, overlay, 0))) ++failures;
      if (!ok(Call(fd, 19, overlay, 0))) ++failures;
    }
  });
  std::atomic<bool> done{false};
  std::thread readers = tool([&](int fd) {
    while (!done.load()) {
      Call(fd, 0, Request(), 8192);
      Call(fd, 35, Request("r1"), 1 << 20);
      // "big" comes and goes while this runs, so finding no such instance is a normal answer. The
      // readers therefore do not count failures; they are here for the locking.
      Call(fd, 35, Request("big"), 1 << 20);
      Call(fd, 20, Request("r1"), 8192);
      Call(fd, 39, Request("r1"), 8192);
      Call(fd, 17, Request(), 8192);
    }
  });
  std::thread big = tool([&](int fd) {
    char d[32];
    for (int round = 0; round < 2; ++round) {
      if (!ok(Call(fd, 2, NewInstance("big", 9), 0))) ++failures;
      for (int i = 0; i < 10000; ++i) {
        // i is split over two octets to give 10,000 different /24 prefixes: i = 9999 gives
        // 70.39.15.0.
        snprintf(d, sizeof d, "70.%d.%d.0", i >> 8, i & 255);
        if (!ok(Call(fd, 33, RouteReq("big", d, "255.255.255.0", "Null"), GNR_ERROR_TEXT_LEN))) ++failures;
      }
      // The instance is removed with its 10,000 routes still in it, possibly while a reader is
      // listing them.
      if (!ok(Call(fd, 3, Request("big"), 0))) ++failures;
    }
  });
  routes.join();
  lifs.join();
  big.join();
  // The readers run until this flag is set, so it must come before their join, and after the other
  // joins so that reading overlaps with all of the changes.
  done = true;
  readers.join();
  EXPECT_EQ(failures.load(), 0);
  // The last overlay LIFs may still be on their way out of the queue, hence the wait. The buffer
  // has room for many records, as a list that does not fit would fail and not show how many are
  // left.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Do(20, Request("r1"), 65536).d.dataOutLen == sizeof(GnrLifRecord); }))
      << "LIF a alone";
  EXPECT_EQ(Do(1, Request("big"), 4096).status, uint32_t(HXK_NOT_FOUND));
  ASSERT_EQ(Do(19, LifReq(id, "a")).status, 0u);
  Unplumb(id, ps);
}

// Uses no fixture: the module runs in a child process, and this one only has the device
// descriptor. It repeats the main points of buffer handling, since requests and answers now have
// to cross between two address spaces.
TEST(GnrbDeviceProcessTest, InstancesAndRoutesFromAnotherProcess) {
  ozn::testing::TempDir dir("gnrb-device");
  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "name: host-1\nroot: " + root +
                              "\npcpus: 2\nmachineMemory: 8G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\n"
                              "netstacks: [vxlan]\n"
                              "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, "
                              "ozn_gnl2, ozn_gnrb]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  // Set before the open, because this process has to use the same root directory that the host was
  // configured with.
  setenv("HXK_ROOT", root.c_str(), 1);
  int fd = hxku_open("/dsfs/devices/char/hxkdriver/" GNR_DEVICE_NAME, 0);
  ASSERT_GE(fd, 0) << host.err();
  ASSERT_EQ(Call(fd, 2, NewInstance("blue", 7), 0).status, 0u);
  Reply one = Call(fd, 1, Request("blue"), 4096);
  ASSERT_EQ(one.status, 0u);
  EXPECT_EQ(+RecordOf(one.out).id, 7u);
  Reply tight = Call(fd, 0, Request(), sizeof(GnrInstanceRecord) - 1);
  EXPECT_EQ(tight.status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(tight.out, Rec(tight.out.size(), kUntouched));
  // A route through the device of the other process, and its list.
  ASSERT_EQ(Call(fd, 33, RouteReq("blue", "50.0.0.0", "255.0.0.0", "Null"), GNR_ERROR_TEXT_LEN).status, 0u);
  // No prefix and no mask are given, which leaves the mask field at 0 and so lists all routes.
  Reply routes = Call(fd, 35, Request("blue"), 4096);
  ASSERT_EQ(routes.status, 0u);
  ASSERT_EQ(routes.d.dataOutLen, sizeof(GnrRouteRecord));
  EXPECT_EQ(RouteOf(routes.out).prefix, inet_addr("50.0.0.0"));
  EXPECT_STREQ(RouteOf(routes.out).hop[0].lif, "Null");
  EXPECT_EQ(Call(fd, 35, Request("blue"), sizeof(GnrRouteRecord) - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  // The record claims 616 request bytes at an address that this process has not mapped. The calls
  // after it must still work, which shows that the host process survived.
  GnrIoctlData d{616, 0x10, 0, 0};
  EXPECT_LT(hxku_ioctl(fd, 1, &d), 0);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_INVALID_ADDRESS)) << "a bad address fails the call, not the host";
  ASSERT_EQ(Call(fd, 3, Request("blue"), 0).status, 0u);
  hxku_close(fd);
  // The environment belongs to the whole test process, so the variable is removed again for the
  // tests that run after this one.
  unsetenv("HXK_ROOT");
}


// A LIF's IPv6 addresses and the instance's IPv6 routes as the tools set,
// list and count them; each address brings its subnet and its group's /128.
TEST_F(GnrbDeviceTest, Ipv6AddressesAndRoutesByCommand) {
  const std::string id = "72 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  hxk_Portset* ps = PlumbWithInstance(id, "dvs4", "rtr-4");
  ASSERT_EQ(Do(18, LifReq(id, "a", "10.0.1.1", "255.255.255.0")).status, 0u);
  ASSERT_EQ(Do(18, LifReq(id, "b", "10.0.2.1", "255.255.255.0")).status, 0u);
  auto addr = [](const std::string& inst, const std::string& lif, const char* a, uint8_t len) {
    Request r = Request(inst).Text(GNR_REQ_LIF6_NAME, lif);
    inet_pton(AF_INET6, a, r.bytes.data() + GNR_REQ_LIF6_ADDR);
    r.bytes[GNR_REQ_LIF6_PREFIX_LEN] = len;
    return r;
  };
  auto route = [](const char* dest, uint8_t len, const char* gw, const std::string& lif = "") {
    Request r = Request("r1").Text(GNR_REQ_ROUTE6_LIF, lif);
    inet_pton(AF_INET6, dest, r.bytes.data() + GNR_REQ_ROUTE6_DEST);
    inet_pton(AF_INET6, gw, r.bytes.data() + GNR_REQ_ROUTE6_GATEWAY);
    r.bytes[GNR_REQ_ROUTE6_PREFIX_LEN] = len;
    return r;
  };
  // A failure is returned as the complement of its status, a huge number that cannot be mistaken
  // for one of the small route counts expected here.
  auto count = [&](const std::string& inst = "r1") {
    Reply got = Do(114, Request(inst), 4);
    uint32_t n = 0;
    std::memcpy(&n, got.out.data(), 4);
    return got.status == 0 ? n : ~got.status;
  };
  // The steps depend on their order. The address on "a" has to be there before a gateway can lie
  // inside a subnet: 2001:db8:1::9 is then within 2001:db8:1::/64, while 2001:db8:5::9 is still
  // outside.
  struct {
    const char* name;
    uint32_t cmd;
    Request req;
    uint32_t status;
  } const steps[] = {
      {"no such instance", 107, addr("r9", "a", "2001:db8:1::1", 64), HXK_NOT_FOUND},
      {"no such LIF", 107, addr("r1", "z", "2001:db8:1::1", 64), HXK_NOT_FOUND},
      {"prefix length 0", 107, addr("r1", "a", "2001:db8:1::1", 0), HXK_BAD_PARAM},
      {"an address", 107, addr("r1", "a", "2001:db8:1::1", 64), 0},
      {"a gateway outside every subnet", 109, route("2001:db8:9::", 48, "2001:db8:5::9"), HXK_FAILURE},
      {"a gateway route", 109, route("2001:db8:9::", 48, "2001:db8:1::9"), 0},
      {"an interface route", 109, route("2001:db8:7::", 64, "::", "b"), 0},
      {"an interface route to no LIF", 109, route("2001:db8:8::", 64, "::", "z"), HXK_NOT_FOUND},
      {"a LIF name filling its field", 109, route("2001:db8:8::", 64, "::", std::string(64, 'b')), HXK_BAD_PARAM},
      {"prefix length 129", 109, route("2001:db8:8::", 129, "2001:db8:1::9"), HXK_BAD_PARAM},
  };
  for (const auto& s : steps) EXPECT_EQ(Do(s.cmd, s.req).status, s.status) << s.name;
  // Two routes come from the address, its /64 and the group's /128, and one each from the gateway
  // route and the interface route. The refused steps must have added nothing.
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(count("r9"), ~uint32_t(HXK_NOT_FOUND));

  // The whole table fits or nothing is listed.
  Reply tight = Do(113, Request("r1"), 3 * sizeof(GnrRoute6Record));
  EXPECT_EQ(tight.status, uint32_t(HXK_LIMIT_EXCEEDED));
  Reply all = Do(113, Request("r1"), 4 * sizeof(GnrRoute6Record));
  ASSERT_EQ(all.status, 0u);
  ASSERT_EQ(all.d.dataOutLen, 4 * sizeof(GnrRoute6Record));
  std::vector<std::string> listed;
  for (size_t i = 0; i < 4; ++i) {
    GnrRoute6Record r;
    std::memcpy(&r, all.out.data() + i * sizeof r, sizeof r);
    char p[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, r.prefix, p, sizeof p);
    inet_ntop(AF_INET6, r.hop[0].gateway, g, sizeof g);
    // Puts each route on one line of text, so that the whole table can be sorted and compared at
    // once. Only the flag bits in 0x80e are kept, printed in decimal: 2052 is 0x804, 2050 is 0x802
    // and 12 is 0xc.
    listed.push_back(std::string(p) + "/" + std::to_string(r.prefixLen) + " " + std::to_string(r.flags & 0x80e) + " " +
                     std::to_string(+r.one) + " " + std::to_string(+r.hopCount) + " " + g + " " + r.hop[0].lif);
  }
  std::sort(listed.begin(), listed.end());
  // The gateway route was added without a LIF and is listed with "a", the LIF whose subnet
  // contains the gateway. The last four bytes of the /128 are ff 00 00 01, ending in the address's
  // own last three bytes.
  EXPECT_EQ(listed, (std::vector<std::string>{"2001:db8:1::/64 4 1 1 :: a", "2001:db8:7::/64 2052 1 1 :: b",
                                               "2001:db8:9::/48 2050 1 1 2001:db8:1::9 a",
                                               "ff02:b00::1:ff00:1/128 12 1 1 :: a"}));
  // One route by its prefix and length.
  Request one = Request("r1").U32(GNR_REQ_ROUTES6_PREFIX_LEN, 48);
  inet_pton(AF_INET6, "2001:db8:9::", one.bytes.data() + GNR_REQ_ROUTES6_PREFIX);
  Reply got = Do(113, one, sizeof(GnrRoute6Record));
  ASSERT_EQ(got.status, 0u);
  ASSERT_EQ(got.d.dataOutLen, sizeof(GnrRoute6Record));
  GnrRoute6Record r;
  std::memcpy(&r, got.out.data(), sizeof r);
  EXPECT_EQ(r.prefixLen, 48u);
  // An IPv6 prefix has at most 128 bits, so 129 is refused.
  EXPECT_EQ(Do(113, Request("r1").U32(GNR_REQ_ROUTES6_PREFIX_LEN, 129), 4096).status, uint32_t(HXK_BAD_PARAM));

  EXPECT_EQ(Do(110, route("2001:db8:9::", 48, "2001:db8:1::9")).status, 0u);
  EXPECT_EQ(count(), 3u);
  // The address is only removed with the prefix length it was added with; the refused attempt
  // leaves it and its routes in place for the next line.
  EXPECT_EQ(Do(108, addr("r1", "a", "2001:db8:1::1", 48)).status, uint32_t(HXK_FAILURE)) << "another prefix length";
  EXPECT_EQ(Do(108, addr("r1", "a", "2001:db8:1::1", 64)).status, 0u);
  // Three routes were left, and removing the address takes its /64 and its /128 with it.
  EXPECT_EQ(count(), 1u) << "the interface route on b stays";
  for (const char* n : {"a", "b"}) ASSERT_EQ(Do(19, LifReq(id, n)).status, 0u);
  Unplumb(id, ps);
}

}  // namespace
}  // namespace gnrbtest
