// The "fc" device: what each command checks, refuses and writes back,
// driven in this process through the user-side calls.
#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "datapath/qev/modules/fc/tests/fc_fixture.h"

namespace ozn::fc::testing {
namespace {

using namespace std::chrono_literals;

// Every test filter starts from this one, which matches all flows, and then narrows a field or
// two. All ones in these five fields means "any", because 0 would be a value to compare with. The
// addresses, MAC and port stay zero, which also filters nothing.
FC_FlowsFilter Neutral() {
  FC_FlowsFilter f{};
  f.vni = f.ether = f.vlanid = f.proto = f.tid = 0xffffffffu;
  return f;
}

class DeviceTest : public FcTest {
 protected:
  // Puts the level back to 2, the value ConfigOptions reads before it sets anything, so that a
  // test that changed it does not affect the next one.
  void TearDown() override {
    // The log level outlives the module's tables.
    FC_ConfigOptionData o{2, FC_IOC_LOG_LEVEL};
    // This has to come before the base TearDown, which drops the host scope the device call runs
    // in.
    Ioctl(FC_IOCMD_SET_CONFIG_OPTION, &o, sizeof o, nullptr, 0);
    FcTest::TearDown();
  }

  // The listing; `room` records fit in the caller's buffer.
  std::vector<uint8_t> List(const FC_FlowsFilter& f, uint32_t room, HXK_ReturnStatus* st = nullptr) {
    // The reply is an 8-byte header (total, then number of records) followed by the records, so
    // room 0 would still hold both counts. The zero fill lets a caller see which bytes were left
    // alone.
    std::vector<uint8_t> out(8 + room * sizeof(FC_FlowEntryIOC), 0);
    HXK_ReturnStatus s = Ioctl(FC_IOCMD_GET_FLOWS_FILTER, &f, sizeof f, out.data(), static_cast<uint32_t>(out.size()));
    if (st) *st = s;
    return out;
  }
  // Views the reply in place: the pointer is good only while the vector lives, so callers keep the
  // vector in a variable. Declaring this overload hides the fixture's Flows(), which the using
  // line brings back.
  static const FC_IOCFlows* Flows(const std::vector<uint8_t>& b) { return reinterpret_cast<const FC_IOCFlows*>(b.data()); }
  using FcTest::Flows;

  // Asks by the two string ids instead of the port number. The result means something only when
  // *st is HXK_OK.
  hxk_uint32 PortDirection(const char* gns, const char* zv, HXK_ReturnStatus* st) {
    FCVSIOCtlQuery q{};
    std::snprintf(q.gnsId, sizeof q.gnsId, "%s", gns);
    std::snprintf(q.zvPortId, sizeof q.zvPortId, "%s", zv);
    // A marker no direction uses, so a call that writes nothing cannot pass for one that reported
    // a direction.
    hxk_uint32 dir = 0xdead;
    *st = Ioctl(FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, &q, sizeof q, &dir, 4);
    return dir;
  }
};

// Lengths and pointers each command insists on; a refused call writes
// nothing back.
TEST_F(DeviceTest, RefusedCallsWriteNothing) {
  // One cached flow is the witness: if a refused removal or invalidation did take effect, the flow
  // counts further down would no longer be 1.
  MakeSwitch(2);
  EnableCache();
  Send(vms_[0].id, {Tcp(1, 2)});
  vms_[1].mem->Take();
  // Length and null pointer are separate columns, so a row can pass a correct length with no
  // buffer, or a real buffer with a wrong length. The selector goes into the first input byte.
  struct Row {
    uint32_t cmd;
    uint32_t inLen;
    bool inNull;
    uint32_t outLen;
    bool outNull;
    uint8_t selector;
    HXK_ReturnStatus want;
  };
  // Large output space for the rows that are to fail because of their input or command, so that a
  // short reply buffer cannot be the reason.
  const uint32_t big = 70000;
  // Most bad lengths sit right beside an accepted one, such as 51 for the 52-byte filter or 559
  // for the 560 bytes of statistics. Some lengths must be exact: a 5-byte reply for a 4-byte
  // option is refused too. SET_INVAL_FLOWS takes no input at all, so even a non-null pointer with
  // length 0 is refused. The last five rows are commands the device does not support, whatever the
  // buffers.
  const Row rows[] = {
      {FC_IOCMD_REMOVE_FLOWS, 51, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_REMOVE_FLOWS, 52, true, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_ENABLE, 0, true, 2, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_ENABLE, 0, true, 1, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, 175, false, 4, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, 176, false, 3, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOWS_FILTER, 52, false, 7, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOWS_FILTER, 51, false, big, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, 0, false, big, false, 1, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, 1, false, 3, false, FC_GET_INVAL_COUNT, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, 1, false, 11, false, FC_GET_INVAL_ENTRIES, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_HASH_STATS, 0, true, 3, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_STATS, 0, true, 559, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_STATS, 0, true, 560, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_CONFIG_OPTION, 3, false, 4, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_CONFIG_OPTION, 4, false, 5, false, 0, HXK_BAD_PARAM},
      {FC_IOCMD_SET_CONFIG_OPTION, 7, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_SET_INVAL_FLOWS, 1, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_SET_INVAL_FLOWS, 0, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_INVALIDATE_ENTRY, 4, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_INVALIDATE_ENTRY, 6, false, 0, true, 0, HXK_BAD_PARAM},
      {FC_IOCMD_GET_FLOW_CACHE_ACTION_DATA, 0, true, big, false, 0, HXK_NOT_SUPPORTED},
      {FC_IOCMD_GET_FLOW_CACHE_STATS_PER_FLOW, 0, true, big, false, 0, HXK_NOT_SUPPORTED},
      {FC_IOCMD_SET_FLOW_CACHE_ENABLE, 1, false, 0, true, 1, HXK_NOT_SUPPORTED},
      {14, 0, true, big, false, 0, HXK_NOT_SUPPORTED},
      {99, 0, true, big, false, 0, HXK_NOT_SUPPORTED},
  };
  std::vector<uint8_t> in(256, 0), out(big, 0xab);
  FC_FlowsFilter f = Neutral();
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "command " << r.cmd << " in " << r.inLen << " out " << r.outLen);
    // Each row starts from clean input, so nothing carries over from the row before. The selector
    // replaces the filter's first byte, which does not matter here: the rows that take a filter
    // are to be refused for length or pointer, whatever it says.
    std::fill(in.begin(), in.end(), 0);
    std::memcpy(in.data(), &f, sizeof f);
    in[0] = r.selector;
    // Valid ids, each copied with its terminating zero (11 + 1 and 4 + 1 bytes), the port id at
    // offset 128. With them a refusal can only come from the lengths, not from a port that was not
    // found.
    if (r.cmd == FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED) {
      std::memcpy(in.data(), "gns-fc-test", 12);
      std::memcpy(in.data() + 128, "zv-0", 5);
    }
    EXPECT_EQ(Ioctl(r.cmd, r.inNull ? nullptr : in.data(), r.inLen, r.outNull ? nullptr : out.data(), r.outLen), r.want);
    // The buffer is filled once, before the loop, so a stray write in one row also fails the rows
    // after it; the first failing row is the one to look at.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xab), static_cast<long>(out.size())) << "written to";
  }
  EXPECT_EQ(Flows(), 1u) << "the refused removals removed nothing";
  EXPECT_GE(LogCount("Bad param count ret value"), 1u);

  // Pointers into nothing: the copy's status, and nothing changed.
  void* nowhere = reinterpret_cast<void*>(0x10);
  // The lengths in these three calls are right (560, 52 and 8), so they get past the length checks
  // and fail at the copy itself.
  EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_STATS, nullptr, 0, nowhere, 560), HXK_INVALID_MEMMAP);
  EXPECT_EQ(Ioctl(FC_IOCMD_REMOVE_FLOWS, nowhere, 52, nullptr, 0), HXK_INVALID_MEMMAP);
  EXPECT_EQ(Ioctl(FC_IOCMD_SET_CONFIG_OPTION, nowhere, 8, nullptr, 0), HXK_INVALID_MEMMAP);
  EXPECT_EQ(Flows(), 1u);
  // Opened by hand because the Ioctl helper always passes a valid request record, and here the
  // record's own address is the bad one.
  int fd = hxku_open("/dev/fc", 0);
  ASSERT_GE(fd, 0);
  EXPECT_LT(hxku_ioctl(fd, FC_IOCMD_GET_FLOW_CACHE_ENABLE, nowhere), 0) << "the request record itself";
  EXPECT_EQ(hxku_last_status(), static_cast<uint32_t>(HXK_INVALID_MEMMAP));
  hxku_close(fd);
}

// The three tunables read back as set; a one-second timeout makes a flow
// stale at its first packet after a second.
TEST_F(DeviceTest, ConfigOptions) {
  MakeSwitch(2);
  EnableCache();
  // The marker shows that the 0 read for an unknown option was really written by the device.
  auto get = [&](hxk_int32 type) {
    hxk_uint32 v = 0xdead;
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_CONFIG_OPTION, &type, 4, &v, 4), HXK_OK);
    return v;
  };
  // The record holds the value first and the type second. Setting an unknown type also returns
  // HXK_OK; only the read back shows that nothing was kept.
  auto set = [&](hxk_int32 type, hxk_uint32 value) {
    FC_ConfigOptionData o{value, type};
    EXPECT_EQ(Ioctl(FC_IOCMD_SET_CONFIG_OPTION, &o, sizeof o, nullptr, 0), HXK_OK);
  };
  // In milliseconds: 180 s, the age limit that the flow tests rely on when they step the clock to
  // 179 s and then 181 s.
  EXPECT_EQ(get(FC_IOC_EXPR_TIME), 180000u);
  EXPECT_EQ(get(FC_IOC_STATS_LEVEL), 2u);
  EXPECT_EQ(get(FC_IOC_LOG_LEVEL), 2u);
  EXPECT_EQ(get(7), 0u) << "an unknown option reads 0";
  set(FC_IOC_STATS_LEVEL, 0x103);
  set(FC_IOC_LOG_LEVEL, 3);
  set(7, 99);
  // 0x103 is 259; its low byte is 3.
  EXPECT_EQ(get(FC_IOC_STATS_LEVEL), 3u) << "levels keep the low byte";
  EXPECT_EQ(get(FC_IOC_LOG_LEVEL), 3u);
  EXPECT_EQ(get(7), 0u);

  set(FC_IOC_EXPR_TIME, 1000);
  EXPECT_EQ(get(FC_IOC_EXPR_TIME), 1000u);
  const Bytes frame = Tcp(1, 2);
  Send(vms_[0].id, {frame});
  // The flow is inserted at 0 ms, hit at 999 ms and tried again at 1001 ms. The hit does not renew
  // its age: if it did, the flow would be 2 ms old at the last packet and would hit again.
  host().advance(999ms);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 1);
  host().advance(2ms);
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 2) << "older than a second: stale";
  vms_[1].mem->Take();
}

// The listing and removal by filter, and what a record holds.
TEST_F(DeviceTest, ListAndRemoveByFilter) {
  MakeSwitch(3);
  EnableCache();
  HXK_ReturnStatus st = HXK_FAILURE;
  std::vector<uint8_t> empty = List(Neutral(), 1, &st);
  EXPECT_EQ(st, HXK_OK);
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 0), static_cast<long>(empty.size())) << "no flow: nothing written";

  // Taken before the flows are made, to compare with the creation time in the record below.
  hxk_TimeVal now{};
  hxk_GetTimeOfDay(&now);
  // Three flows: VM 1 to 2, 1 to 3 and 2 to 3. The match counts in the table follow from these,
  // for example two flows towards 3 and one from 2.
  Send(vms_[0].id, {Tcp(1, 2)});
  Send(vms_[0].id, {Tcp(1, 3)});
  Send(vms_[1].id, {Tcp(2, 3)});
  host().advance(3s);
  // Both packets hit the first flow, so dispatched_ stays at 3 while that flow's packet count
  // rises to 2. The packet that created the flow is not in its count.
  Send(vms_[0].id, {Tcp(1, 2), Tcp(1, 2)});
  for (auto& v : vms_) v.mem->Take();

  // 10.0.0.host in network byte order, the addresses Tcp() gives its frames when no network is
  // passed; ip(3) is 10.0.0.3.
  auto ip = [](int host) { return htonl(0x0a000000u | static_cast<uint32_t>(host)); };
  struct Case {
    const char* name;
    std::function<void(FC_FlowsFilter&)> set;
    uint32_t matches;
  };
  // Each row narrows the neutral filter. The row for the other family uses an address that does
  // match an IPv4 flow, so only isV6 can turn its one match into none.
  const Case cases[] = {
      {"all", [](FC_FlowsFilter&) {}, 3},
      {"destination address", [&](FC_FlowsFilter& f) { f.dip = ip(3); }, 2},
      {"source address", [&](FC_FlowsFilter& f) { f.sip = ip(2); }, 1},
      {"addresses of the other family", [&](FC_FlowsFilter& f) { f.sip = ip(2), f.isV6 = 1; }, 0},
      {"source port", [&](FC_FlowsFilter& f) { f.switchPort = vms_[0].id; }, 2},
      {"destination MAC", [&](FC_FlowsFilter& f) { std::memcpy(f.daddr, MacOf(2).data(), 6); }, 1},
      {"TCP", [](FC_FlowsFilter& f) { f.proto = 6; }, 3},
      {"UDP", [](FC_FlowsFilter& f) { f.proto = 17; }, 0},
      {"ether type as stored", [](FC_FlowsFilter& f) { f.ether = htons(0x0800); }, 3},
      {"VNI", [](FC_FlowsFilter& f) { f.vni = 5; }, 0},
      {"no table 999", [](FC_FlowsFilter& f) { f.tid = 999; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FC_FlowsFilter f = Neutral();
    c.set(f);
    auto out = List(f, 4, &st);
    EXPECT_EQ(st, HXK_OK);
    // The total ignores the filter, which is why the fixture's Flows() can use it to count what is
    // cached.
    EXPECT_EQ(Flows(out)->totalEntries, 3u) << "all flows, matching or not";
    EXPECT_EQ(Flows(out)->numEntries, c.matches);
  }

  auto one = List(Neutral(), 1);
  EXPECT_EQ(Flows(one)->numEntries, 1u) << "only what fits";
  FC_FlowsFilter f = Neutral();
  // Only the flow from VM 1 to VM 2 has this destination, so the single record is known without
  // relying on the order of the listing.
  f.dip = ip(2);
  auto out = List(f, 1);
  ASSERT_EQ(Flows(out)->numEntries, 1u);
  const FC_FlowEntryIOC& r = Flows(out)->entries[0];
  EXPECT_EQ(r.fkey.portID, vms_[0].id);
  EXPECT_EQ(r.pktCount, 2u) << "the two hits";
  EXPECT_EQ(r.numActionEntities, 1);
  EXPECT_EQ(r.actionEntity[0].dstPortsNum, 1u);
  EXPECT_EQ(r.actionEntity[0].dport[0], vms_[1].id);
  // The record is expected to hold the time of creation, not of last use: the hits came 3 s later,
  // which is outside the tolerance of 1 s.
  EXPECT_NEAR(static_cast<double>(r.created), static_cast<double>(now.sec), 1.0) << "three seconds old";
  EXPECT_EQ(r.flowId, 0u);

  f = Neutral();
  f.dip = ip(3);
  // Takes out the flows 1 to 3 and 2 to 3 and leaves 1 to 2.
  EXPECT_EQ(Ioctl(FC_IOCMD_REMOVE_FLOWS, &f, sizeof f, nullptr, 0), HXK_OK);
  EXPECT_EQ(Flows(), 1u);
  Send(vms_[1].id, {Tcp(2, 3)});
  // Three first packets and this one make 4; the two hits never reached the switch.
  EXPECT_EQ(dispatched_, 4) << "a removed flow goes the slow path again";
  for (auto& v : vms_) v.mem->Take();
}

// A flow to five destinations, each with its own actions: the listing
// reports the first four entities, their destinations as port ids.
TEST_F(DeviceTest, MultiDestinationRecords) {
  MakeSwitch(6);
  EnableCache();
  // Nothing in the fixture's TearDown clears this property, so the test does it itself at its end.
  // The length 5 counts the terminating zero.
  ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kMcastProp, "true", 5), HXK_OK);
  // Dispatch gives the packet away to this hook and does not touch it again. Each copy goes out
  // through its own port, and the original has to be released here.
  slowPath_ = [&](hxk_Pkt* p, hxk_PortID) {
    ASSERT_EQ(FC_MarkFlowForMultipleDests(p, 5), HXK_OK);
    for (int i = 1; i < 6; ++i) {
      hxk_Pkt* copy = nullptr;
      ASSERT_EQ(hxk_PktDup(p, &copy), HXK_OK);
      // A different VLAN for each copy, 11 to 15, so that no two destinations have the same
      // actions and each needs an entity of its own.
      FC_VSwitchVlanActionData v{0, 0, static_cast<hxk_uint16>(10 + i)};
      FC_AddFastPathAction(copy, FC_ACTION_VSWITCH_VLAN_INSERT, &v, sizeof v, nullptr);
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, copy);
      hxk_PortOutput(vms_[i].id, &l, 1);
    }
    hxk_PktRelease(p);
  };
  Bytes frame = Tcp(1, 2);
  // A multicast destination MAC. The IP addresses stay those of VM 1 and VM 2.
  std::memcpy(frame.data(), "\x01\x00\x5e\x00\x00\x01", 6);
  Send(vms_[0].id, {frame});
  Send(vms_[0].id, {frame});
  EXPECT_EQ(dispatched_, 1) << "the hit went to all five";
  for (int i = 1; i < 6; ++i) EXPECT_EQ(vms_[i].mem->Take().size(), 2u) << "VM " << i;

  auto out = List(Neutral(), 1);
  ASSERT_EQ(Flows(out)->numEntries, 1u);
  const FC_FlowEntryIOC& r = Flows(out)->entries[0];
  EXPECT_NE(r.fcFlags & 4, 0) << "the multi-destination flag";
  EXPECT_EQ(r.numConfDports, 5);
  EXPECT_EQ(r.numDports, 5);
  // Counts all five entities, although the record has details of only four; a reader must not use
  // this number as the bound of actionEntity.
  EXPECT_EQ(r.numActionEntities, 5);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const FC_ActionEntityIOC& a = r.actionEntity[k];
    // The slow path added just the VLAN action. The destination-port bit comes from the output
    // that followed it.
    EXPECT_EQ(a.actionsBitMap, (1u << FC_ACTION_VSWITCH_VLAN_INSERT) | (1u << FC_ACTION_DST_PORT));
    EXPECT_EQ(a.clientData.vlanData.vlanID, 11 + k);
    EXPECT_EQ(a.dstPortsNum, 1u);
    EXPECT_EQ(a.dport[0], vms_[k + 1].id) << "an index turned into the port id";
  }
  ASSERT_EQ(hxk_GNSHostPropClear(psName_.c_str(), kMcastProp), HXK_OK);
}

// The invalidation entities and the bucket statistics, each as far as the
// caller's buffer goes.
TEST_F(DeviceTest, EntitiesAndBucketsAsFarAsTheyFit) {
  MakeSwitch(3);
  EnableCache();
  // The three flows touch each port twice, but a port has one entity however many flows use it:
  // the count is 3, not 6.
  Send(vms_[0].id, {Tcp(1, 2)});
  Send(vms_[0].id, {Tcp(1, 3)});
  Send(vms_[1].id, {Tcp(2, 3)});
  for (auto& v : vms_) v.mem->Take();

  uint8_t sel = FC_GET_INVAL_COUNT;
  hxk_uint32 count = 0;
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, &count, 4), HXK_OK);
  EXPECT_EQ(count, 3u) << "one per port the flows touch";
  sel = FC_GET_INVAL_ENTRIES;
  // Room for a 12-byte header and three entities, but the first call is told of one only. The
  // marker bytes behind it show whether the device kept to the length it was given.
  std::vector<uint8_t> out(12 + 3 * sizeof(FC_InvalEntity), 0xab);
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, out.data(), 12 + sizeof(FC_InvalEntity)), HXK_OK);
  auto* inval = reinterpret_cast<FC_IOCInvalEntries*>(out.data());
  // The number that exist, not the number copied; a caller has to stop at what its own buffer
  // holds.
  EXPECT_EQ(inval->numEntries, 3u);
  EXPECT_EQ(inval->entries[0].ikey.type, FC_INVAL_HASH_KEY_TYPE_PORTID);
  EXPECT_NE(inval->entries[0].flags & FC_INVAL_FLAG_IN_USE, 0);
  EXPECT_EQ(std::count(out.begin() + 12 + sizeof(FC_InvalEntity), out.end(), 0xab),
            static_cast<long>(2 * sizeof(FC_InvalEntity)))
      << "only one entity fitted";
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, out.data(), static_cast<uint32_t>(out.size())),
            HXK_OK);
  // A set, because the order of the entities is not part of the check.
  std::set<hxk_uint32> ports;
  for (int i = 0; i < 3; ++i) ports.insert(inval->entries[i].ikey.val);
  EXPECT_EQ(ports, (std::set<hxk_uint32>{vms_[0].id, vms_[1].id, vms_[2].id}));

  std::vector<uint8_t> stats(4 + FC_MAX_PCPUS * sizeof(FCHashStats), 0);
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_HASH_STATS, nullptr, 0, stats.data(), static_cast<uint32_t>(stats.size())),
            HXK_OK);
  auto* hs = reinterpret_cast<FC_HashStatsIOC*>(stats.data());
  EXPECT_EQ(hs->maxEntries, FC_MAX_PCPUS);
  ASSERT_GE(hs->entries, 1);
  uint32_t flows = 0;
  // bucketLengthMap[n] is the number of buckets that hold n flows, so n times that number, summed
  // over all tables, is the flow count. One bucket with two flows and one with a single flow give
  // 2 + 1 = 3.
  for (int t = 0; t < hs->entries; ++t)
    for (int n = 0; n <= 8; ++n) flows += n * hs->stats[t].bucketLengthMap[n];
  EXPECT_EQ(flows, 3u) << "the buckets hold every flow";
  for (uint32_t room : {0u, 1u}) {
    SCOPED_TRACE(room);
    // One byte short of one more record: room 0 has space for almost one, room 1 for almost two.
    // The call still succeeds and rounds down.
    std::vector<uint8_t> small(4 + room * sizeof(FCHashStats) + sizeof(FCHashStats) - 1, 0);
    ASSERT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_HASH_STATS, nullptr, 0, small.data(), static_cast<uint32_t>(small.size())),
              HXK_OK);
    EXPECT_EQ(reinterpret_cast<FC_HashStatsIOC*>(small.data())->entries, room) << "only whole records count";
  }
}

// The per-port query finds the port by the switch's and the port's ids
// and reports its direction; bad property values change nothing.
TEST_F(DeviceTest, PortDirectionByIds) {
  MakeSwitch(2);
  HXK_ReturnStatus st = HXK_FAILURE;
  EXPECT_EQ(PortDirection("gns-fc-test", "zv-0", &st), FC_PORT_DISABLE);
  EXPECT_EQ(st, HXK_OK) << "no record yet: disabled";
  EnableCache();
  EXPECT_EQ(PortDirection("gns-fc-test", "zv-0", &st), FC_PORT_ENABLE_DIR_ALL);
  hxk_uint32 ingress = FC_PORT_ENABLE_DIR_INGRESS;
  // The port's own setting replaces the default of both directions that came with enabling the
  // switch.
  ASSERT_EQ(hxk_GNSPortDataSet(vms_[0].id, kPortProp, &ingress, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  EXPECT_EQ(PortDirection("gns-fc-test", "zv-0", &st), FC_PORT_ENABLE_DIR_INGRESS);
  // One value out of range, then a good value with a wrong length (2 instead of 4). The query
  // after them must still report ingress.
  hxk_uint32 four = 4;
  EXPECT_EQ(hxk_GNSPortDataSet(vms_[0].id, kPortProp, &four, 4, HXK_GNS_PROP_POLICY), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_GNSPortDataSet(vms_[0].id, kPortProp, &ingress, 2, HXK_GNS_PROP_POLICY), HXK_BAD_PARAM);
  EXPECT_EQ(PortDirection("gns-fc-test", "zv-0", &st), FC_PORT_ENABLE_DIR_INGRESS);
  EXPECT_EQ(PortDirection("gns-fc-test", "zv-1", &st), FC_PORT_ENABLE_DIR_ALL);
  // The switch property cannot be turned off by setting it to "false"; the fixture turns it off by
  // clearing it.
  EXPECT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kPortsetProp, "false", 6), HXK_BAD_PARAM);

  // A known switch with an unknown port, then a known port id under another switch: both ids have
  // to match.
  for (auto ids : {std::pair{"gns-fc-test", "zv-9"}, std::pair{"gns-other", "zv-0"}}) {
    PortDirection(ids.first, ids.second, &st);
    EXPECT_EQ(st, HXK_NOT_FOUND) << ids.first << " " << ids.second;
  }
  EXPECT_GE(LogCount("Unable to find portID for marrowId : gns-other, zvportID : zv-0"), 1u);
}

}  // namespace
}  // namespace ozn::fc::testing
