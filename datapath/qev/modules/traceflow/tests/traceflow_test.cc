// The traceflow module in a host after the core: injection over its channel
// from the user side, the leaf hooks, the observation messages (decoded by a
// decoder written from the message layout), the window and registration.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_core.h"
#include "ozn_traceflow.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

// ---- decoder, from the observation layout ----

struct Field {
  // Key of the value in the decoded map and in the expectations.
  const char* name;
  // Counted from the start of the message, so the first field after the common header is at 30.
  int offset;
  int size;
  bool raw;  // bytes as hex; otherwise a big-endian number in decimal
};

// `length` is the whole message with its common header; `fields` lists only what follows that
// header.
struct Layout {
  int length;
  std::vector<Field> fields;
};

// Keyed by the message type. A layout may end before its length: type 3's last field stops at byte
// 50 of 54, and Decode then demands that the four bytes left over are zero.
const std::map<int, Layout>& Layouts() {
  static const std::map<int, Layout> layouts = {
      {2, {98, {{"local", 30, 4, true}, {"remote", 34, 4, true}, {"label", 38, 4, false}, {"context", 42, 8, false},
                {"uplink", 50, 48, true}}}},
      {3, {54, {{"reason", 30, 4, false}, {"port_uuid", 34, 16, true}}}},
      {4, {92, {{"from", 30, 2, false}, {"local", 32, 4, true}, {"remote", 36, 4, true}, {"label", 40, 4, false},
                {"uplink", 44, 48, true}}}},
      {5, {60, {{"to", 30, 2, false}, {"port_uuid", 32, 16, true}, {"vlan", 48, 4, false},
                {"resolution", 52, 2, false}, {"mac", 54, 6, true}}}},
      {6, {138, {{"segment", 30, 4, false}, {"src_uuid", 34, 16, true}, {"dst_uuid", 50, 16, true},
                 {"lport_uuid", 66, 16, true}, {"fw_rule", 82, 4, false}, {"spi", 86, 4, false},
                 {"si_rule", 90, 4, false}, {"si_subtype", 94, 2, false}, {"si_index", 96, 1, false},
                 {"si_ttl", 97, 1, false}, {"si_mac", 98, 6, true}, {"resend", 104, 2, false},
                 {"spg_flags", 106, 1, false}, {"spg_vlan", 107, 4, true}, {"spg_mac", 111, 6, true},
                 {"spg_ip", 117, 16, true}, {"spg_prefix", 133, 1, false}}}},
      {7, {94, {{"segment", 30, 4, false}, {"src_uuid", 34, 16, true}, {"dst_uuid", 50, 16, true},
                {"lport_uuid", 66, 16, true}, {"si_subtype", 82, 2, false}, {"si_mac", 84, 6, true}}}},
      {8, {80, {{"reason", 30, 2, false}, {"arp_reason", 32, 2, false}, {"comp_uuid", 34, 16, true},
                {"rule", 50, 4, false}, {"lport_uuid", 54, 16, true}, {"spi", 70, 4, false},
                {"si_subtype", 74, 2, false}}}},
      {9, {88, {{"repl", 30, 2, false}, {"local", 32, 4, true}, {"label", 36, 4, false}, {"uplink", 40, 48, true}}}},
      {10, {81, {{"v4", 30, 1, false}, {"relay", 31, 16, true}, {"dest", 47, 16, true}, {"comp_uuid", 63, 16, true},
                 {"msg_type", 79, 2, false}}}},
  };
  return layouts;
}

// Reads big-endian: 00 5c gives 0 * 256 + 92 = 92. There is no bounds check, so the caller must
// know that off + size lies within the message; more than 8 bytes would not fit the result.
uint64_t Number(const Bytes& m, int off, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = v << 8 | m[off + i];
  return v;
}

// Every field of one observation by name; fails the test on a length that is
// not the type's, or on a byte outside every field that is not zero. Zero
// fields are left out, so a case names only what it expects to be set.
Fields Decode(const Bytes& m) {
  Fields out;
  // The common header (type, length, round, time, component) takes 30 bytes; a shorter message has
  // no complete header to decode.
  if (m.size() < 30) {
    ADD_FAILURE() << "short message " << ozn::testing::ToHex(m.data(), m.size());
    return out;
  }
  int type = static_cast<int>(Number(m, 0, 2));
  auto it = Layouts().find(type);
  if (it == Layouts().end()) {
    // The failure is recorded without stopping the test, and the caller goes on with an empty map.
    ADD_FAILURE() << "unknown type " << type;
    return out;
  }
  EXPECT_EQ(static_cast<int>(m.size()), it->second.length) << "type " << type;
  // The length is checked twice: the bytes received above, and here the length the message states
  // about itself.
  EXPECT_EQ(static_cast<int>(Number(m, 2, 2)), it->second.length) << "type " << type;
  // Marks each byte that belongs to some field; the last loop checks the ones left unmarked.
  std::vector<bool> named(m.size(), false);
  std::vector<Field> all = {{"type", 0, 2, false}, {"length", 2, 2, false}, {"round", 4, 16, true},
                            {"time", 20, 8, false}, {"component", 28, 2, false}};
  all.insert(all.end(), it->second.fields.begin(), it->second.fields.end());
  for (const Field& f : all) {
    // A wrong length above does not end the function, so a field reaching past a short message has
    // to be skipped here to avoid reading outside it.
    if (f.offset + f.size > static_cast<int>(m.size())) continue;
    for (int i = 0; i < f.size; ++i) named[f.offset + i] = true;
    bool zero = true;
    for (int i = 0; i < f.size; ++i) zero = zero && m[f.offset + i] == 0;
    // Type and component are kept even when zero, so a message with component 0 cannot pass for
    // one whose component was simply left out of the expectation.
    if (zero && f.name != std::string("component") && f.name != std::string("type")) continue;
    // The same two bytes 01 2c come out as "012c" in a raw field and as "300" in a number.
    out[f.name] = f.raw ? ozn::testing::ToHex(m.data() + f.offset, static_cast<size_t>(f.size))
                        : std::to_string(Number(m, f.offset, f.size));
  }
  for (size_t i = 0; i < m.size(); ++i) {
    if (!named[i]) {
      EXPECT_EQ(m[i], 0) << "type " << type << " byte " << i;
    }
  }
  return out;
}

// ---- frames and requests ----

const uint8_t kRound[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// The bytes of kRound as ToHex prints them; the two must be changed together.
const std::string kRoundHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// An IPv4 frame whose IP packet ends with the round identifier, then
// Ethernet padding; ipLen overrides the IP total length.
Bytes Ipv4Frame(int pad = 14, int ipLen = -1) {
  Bytes f = {0x02, 0, 0, 0, 0, 0xb, 0x02, 0, 0, 0, 0, 0xa, 0x08, 0x00};
  // A 20-byte IPv4 header, 8 further bytes and the 16-byte identifier: 44 bytes in all.
  Bytes ip(20 + 8 + 16, 0);
  // Version 4 with a header of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  // ipLen changes only what the header claims; the bytes of the frame stay the same, which is how
  // the tests make a header that lies.
  int total = ipLen >= 0 ? ipLen : static_cast<int>(ip.size());
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  std::memcpy(ip.data() + ip.size() - 16, kRound, 16);
  f.insert(f.end(), ip.begin(), ip.end());
  // With the default padding the frame has 14 + 44 + 14 = 72 bytes and the identifier sits at 42
  // to 57. The 0xee filler makes a search that takes the last 16 bytes of the frame find the wrong
  // ones.
  f.insert(f.end(), pad, 0xee);
  return f;
}

// Works on its own copy of the frame. With lenAt given, a big-endian 16-bit length is also written
// there; 18 is the IPv6 payload length, 4 bytes into the header that follows the 14 Ethernet
// bytes.
Bytes WithEthertype(Bytes f, uint16_t type, int lenAt = -1, int len = 0) {
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  if (lenAt >= 0) {
    f[lenAt] = static_cast<uint8_t>(len >> 8);
    f[lenAt + 1] = static_cast<uint8_t>(len);
  }
  return f;
}

const uint8_t kSwitchUUID[16] = {0x50, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// The same 16 bytes as kSwitchUUID, in the text form the portset is given. Requests carry the
// binary form, so the port is found only while the two agree.
const char* kSwitchText = "50 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f";
const uint8_t kPortAUUID[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
// Text form of kPortAUUID; both must change together.
const char* kPortAText = "11111111-2222-3333-4444-555555555555";
// Upper case on purpose for the checks below, which expect the identity of this port as bytes
// whatever the case of its text.
const char* kPortBText = "BBBBBBBB-0000-1111-2222-333333333333";
const char* kUplinkText = "uplink-port-7";  // not a UUID

// Inject request; packetLen overrides the length field.
Bytes Request(const Bytes& frame, uint32_t point = 0, int64_t packetLen = -1, const uint8_t* port = kPortAUUID) {
  // The request header is 44 bytes: type at 0, total length at 2, injection point at 4, switch
  // UUID at 8, port UUID at 24 and packet length at 40. The frame follows at 44.
  Bytes r(44 + frame.size(), 0);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!frame.empty()) std::memcpy(r.data() + 44, frame.data(), frame.size());
  std::memcpy(r.data() + 8, kSwitchUUID, 16);
  std::memcpy(r.data() + 24, port, 16);
  uint32_t p = htonl(point);
  std::memcpy(r.data() + 4, &p, 4);
  // packetLen is 64 bits wide so that -1 can mean "the frame's real size" while 0xffffffff can
  // still be asked for as a value.
  uint32_t l = htonl(static_cast<uint32_t>(packetLen >= 0 ? packetLen : static_cast<int64_t>(frame.size())));
  std::memcpy(r.data() + 40, &l, 4);
  // Type 1 is the inject request. The total always describes the bytes really built, even when
  // packetLen makes the inner length wrong.
  uint16_t type = htons(1), total = htons(static_cast<uint16_t>(r.size()));
  std::memcpy(r.data(), &type, 2);
  std::memcpy(r.data() + 2, &total, 2);
  return r;
}

// ---- fixture ----

class TraceflowTest : public hxk::testing::HostFixture {
 protected:
  // The core is loaded first because traceflow cannot load without it. A and C have no MemPort
  // behind them; B has one, so a packet that gets through can be counted there.
  void SetUp() override {
    HostFixture::SetUp();
    setenv("HXK_ROOT", root().c_str(), 1);
    Load("oznt-core");
    Load("oznt-traceflow");
    auto& sw = hxk::net::Switch::Get();
    // A's input goes on into C (a packet re-entering at another port);
    // C's and everything else goes out to B.
    hxk::net::PortsetOptions o;
    o.name = "ps0";
    o.gnsId = kSwitchText;
    // The ports are connected after this is created; capturing `this` lets the callback read a_,
    // b_ and c_ as they are when a packet arrives.
    ps_ = sw.CreatePortset(o, [this](hxk_PortID src, hxk_PktList* list) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppend(&l, list);
      // Counts dispatches, not packets: one packet injected at A counts twice, once from A and
      // once from C.
      ++dispatched_;
      if (src == a_) {
        hxk_PortInput(c_, &l);
      } else {
        hxk_PortOutput(b_, &l, 1);
      }
    });
    auto zvPort = [](const char* name, std::shared_ptr<hxk::net::MemPort> mem, const char* id) {
      hxk::net::PortOptions p{name, false, mem};
      p.gnsPortId = id;
      return p;
    };
    a_ = sw.ConnectPort(ps_, zvPort("vmA", nullptr, kPortAText));
    // C's identity is not a UUID, so it serves both as the uplink, whose text is sent as it is,
    // and as a port whose UUID cannot be had.
    c_ = sw.ConnectPort(ps_, zvPort("vmC", nullptr, kUplinkText));
    bMem_ = std::make_shared<hxk::net::MemPort>();
    b_ = sw.ConnectPort(ps_, zvPort("vmB", bMem_, kPortBText));
  }
  // Hooks come off while their ports still exist, and the portset goes before the host. The packet
  // count is read last, so that a packet still held by something torn down earlier is not taken
  // for a leak.
  void TearDown() override {
    for (hxk_PortID p : hooked_) TF_DelLeafIOChain(p);
    if (fd_ >= 0) hxku_close(fd_);
    hxk::net::Switch::Get().DestroyPortset(ps_);
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
  }

  // Records the port so that TearDown removes its hooks. A port hooked twice is listed twice, and
  // its hooks are then deleted twice.
  void Hook(hxk_PortID p) {
    ASSERT_EQ(TF_InsLeafIOChain(p), HXK_OK);
    hooked_.push_back(p);
  }

  // The user side of the channel, in this process; returns once the host
  // has taken it as its peer.
  void Connect() {
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    // Family in the first two bytes, channel name after them; the zeroed rest terminates the name.
    uint8_t addr[110] = {};
    uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0) << strerror(errno);
    // A bare header: type 0x63, which is 99, and length 4. The module logs the type as
    // unsupported, and that log line shows it is reading from this connection. Without the wait,
    // an observation sent right after connecting could come too early.
    Send({0x00, 0x63, 0x00, 0x04});
    ASSERT_TRUE(WaitLog("Unsupported message type: 99"));
  }
  // The whole message must go out in one write; a short write fails the check and is not
  // continued.
  void Send(const Bytes& m) { ASSERT_EQ(write(fd_, m.data(), m.size()), static_cast<ssize_t>(m.size())); }
  // Collects a message that arrives in pieces. The timeout starts anew for each piece, so the
  // total wait can be longer; a timeout, an error and a closed peer all give false.
  bool ReadFull(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // The next message from the module; empty when none comes in time.
  Bytes Next(std::chrono::milliseconds timeout = 5s) {
    // Four bytes are enough to learn the length, which is at offset 2 and includes these four.
    Bytes m(4);
    if (!ReadFull(m.data(), 4, timeout)) return {};
    // A type 4 message states 92, so 88 more bytes are read behind the header.
    m.resize(Number(m, 2, 2));
    // A header that arrives without its body in time also gives an empty result, which Decode
    // reports as a short message.
    if (m.size() > 4 && !ReadFull(m.data() + 4, m.size() - 4, timeout)) return {};
    return m;
  }
  // Proves the channel quiet up to here: a relay observation (sent without
  // preprocessing) is the next message.
  void ExpectNothingBefore() {
    // Works because messages arrive in the order sent: anything queued earlier is read first and
    // fails the type check. The channel must be connected, and the marker itself is consumed.
    TF_RelayObsv r{};
    r.component = 2;
    r.msgType = 7;
    TF_SendRelayObsv(kRound, &r);
    Fields f = Decode(Next());
    EXPECT_EQ(f["type"], "10");
    EXPECT_EQ(f["msg_type"], "7");
  }
  bool WaitLog(const std::string& text) {
    // Polls every 10 ms for up to 20 s. A line logged earlier counts too, so a caller that waits
    // for the same text again must clear the log first.
    return ozn::testing::Eventually([&] { return LogCount(text) != 0; }, 20s, 10ms);
  }
  // The unit and clock of traceflow_global_time, so the two can be compared directly.
  uint64_t NowMs() { return host().nowNs() / 1000000; }
  hxk_Pkt* TracePkt(const Bytes& frame) {
    hxk_Pkt* p = hxk::net::PacketFromBytes(frame);
    // Gives the packet the attribute that the tests' traced packets carry; its value is 0.
    EXPECT_EQ(ozn_PktAttrSet(p, OZN_PKT_ATTR_SLOT_BASE + 7, 0), HXK_OK);
    return p;
  }
  // Goes straight to the port's output, past the switch's dispatch, so only that port's output
  // hooks are exercised and dispatched_ does not move.
  void Output(hxk_PortID port, hxk_Pkt* p) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, p);
    ASSERT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
  }

  hxk_Portset* ps_ = nullptr;
  hxk_PortID a_ = 0, b_ = 0, c_ = 0;
  std::shared_ptr<hxk::net::MemPort> bMem_;
  std::vector<hxk_PortID> hooked_;
  // Stays -1 in tests that never call Connect, and TearDown then has nothing to close.
  int fd_ = -1;
  int dispatched_ = 0;
};

TEST_F(TraceflowTest, LoadsAfterTheCoreAndNeedsIt) {
  auto mods = host().modules();
  ASSERT_EQ(mods.size(), 2u);
  // Modules are listed in load order: index 0 is the core, index 1 traceflow.
  EXPECT_EQ(mods[1].name, "oznt-traceflow");
  EXPECT_EQ(mods[1].provides, std::vector<std::string>{"com.talvor.traceflow#1.0.6.7.16887201"});
  // Built against a later core build than the one loaded: same major version.
  EXPECT_EQ(LogCount("Module oznt-traceflow requires com.talvor.ozn.core#1.0.6.7.16887201, "
                     "provided as com.talvor.ozn.core#1.0.6.7.15945993 by oznt-core: "
                     "same major version, loading"),
            1u);
  EXPECT_EQ(LogCount("Traceflow control plane is activated"), 1u);
  // Zero means no injection has opened the window yet.
  EXPECT_EQ(traceflow_global_time, 0u);
  // The core stays while traceflow needs it.
  EXPECT_NE(host().unload("oznt-core"), HXK_OK);
  // Unloading has to go in reverse order of loading, as the refused unload above shows.
  ASSERT_EQ(host().unload("oznt-traceflow"), HXK_OK);
  ASSERT_EQ(host().unload("oznt-core"), HXK_OK);
  std::string error;
  // With the core gone, the load must fail and the error must name what is missing.
  EXPECT_EQ(host().load("oznt-traceflow", {}, &error), HXK_NOT_FOUND);
  EXPECT_NE(error.find("com.talvor.ozn.core"), std::string::npos) << error;
}

// A load that fails half-way leaves nothing behind (the fixture checks the
// heaps and worlds); the channel name is free again afterwards.
TEST_F(TraceflowTest, FailedLoadLeavesNothing) {
  // The copy loaded by SetUp holds the channel name, so it has to go before the test can take that
  // name itself.
  ASSERT_EQ(host().unload("oznt-traceflow"), HXK_OK);
  const ozn_CPChannelTxOps tx = {nullptr, nullptr};
  const ozn_CPChannelRxOps rx = {[](const ozn_CPMsgHdr*) {}};
  // Index 0 is the core, now the only module loaded; its heap pays for the channel.
  ozn_CPChannelInfo info{"traceflow_oznt_hxklink", &tx, &rx, 1, hxk_ModuleGetHeapID(host().modules()[0].id)};
  ozn_CPChannel* taken = nullptr;
  ASSERT_EQ(ozn_CPCreateChannel(&info, &taken), HXK_OK);
  // The name is taken, so the load fails at creating the channel, after part of the module's
  // set-up.
  EXPECT_NE(host().load("oznt-traceflow"), HXK_OK);
  EXPECT_EQ(LogCount("Failed to active control plane"), 1u);
  EXPECT_FALSE(host().isLoaded("oznt-traceflow"));
  ASSERT_EQ(ozn_CPDestroyChannel(taken), HXK_OK);
  Load("oznt-traceflow", {"LogLevel=4"});
  // One activation from SetUp and one from the load above; the failed load in between must not
  // have logged any.
  EXPECT_EQ(LogCount("Traceflow control plane is activated"), 2u);
}

// Before any injection the hooks leave packets alone, trace or not.
TEST_F(TraceflowTest, ClosedWindowPassesEverything) {
  Hook(b_);
  // The packet carries the trace attribute, so only the closed window can be what lets it through
  // to B.
  Output(b_, TracePkt(Ipv4Frame()));
  EXPECT_EQ(bMem_->Take().size(), 1u);
}

// A hooked port that goes away without its hooks removed leaves nothing
// behind (the fixture checks the module's heap).
TEST_F(TraceflowTest, AHookedPortThatGoesLeavesNothing) {
  // Not through Hook, which would make TearDown remove hooks from a port that no longer exists.
  ASSERT_EQ(TF_InsLeafIOChain(c_), HXK_OK);
  hxk::net::Switch::Get().DisconnectPort(c_);
  hxk_uint64 left = 0;
  // The data kept for the port in slot 5 must no longer be readable once the port is gone.
  EXPECT_NE(ozn_PortVoltaliteDataGet(c_, 5, &left), HXK_OK);
}

// A request from the user side enters at A's input: the first leaf input
// reports it received (C, where it re-enters, does not), B's leaf output
// reports the delivery and swallows it; B's guest never sees it.
TEST_F(TraceflowTest, InjectedPacketIsObservedAndSwallowed) {
  Hook(a_);
  Hook(b_);
  Hook(c_);
  Hook(b_);  // a second insert leaves the first pair
  EXPECT_EQ(LogCount("is there already"), 1u);
  Connect();
  // Moves the clock off zero, so the window's end checked below must be counted from the
  // injection: 5000 + 20000.
  host().advance(5s);
  Bytes frame = Ipv4Frame();  // padded: the identifier ends with the IP packet
  Send(Request(frame));

  // Messages come in the order the packet meets the hooks: A's input first, B's output second.
  Fields rx = Decode(Next());
  EXPECT_EQ(rx["type"], "4");
  EXPECT_EQ(rx["component"], "4");
  EXPECT_EQ(rx["from"], "1");
  EXPECT_EQ(rx["round"], kRoundHex);
  // Decode leaves zero fields out, so an absent uplink means all 48 bytes are zero: the packet
  // came from a local port.
  EXPECT_EQ(rx.count("uplink"), 0u);
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  // The time is wall-clock microseconds, so the tolerance of 5e6 is five seconds.
  EXPECT_NEAR(std::stod(rx["time"]), static_cast<double>(tv.sec) * 1e6 + tv.usec, 5e6);

  Fields dl = Decode(Next());
  EXPECT_EQ(dl["type"], "5");
  EXPECT_EQ(dl["to"], "1");
  EXPECT_EQ(dl["round"], kRoundHex);
  // Port B's upper-case text, sent as 16 bytes and printed by ToHex.
  EXPECT_EQ(dl["port_uuid"], "bbbbbbbb000011112222333333333333");
  // The sum is zero only if none of the three fields is set.
  EXPECT_EQ(dl.count("vlan") + dl.count("mac") + dl.count("resolution"), 0u);

  ExpectNothingBefore();
  // Once from A's input and once from C's; B is reached by output, which is not counted.
  EXPECT_EQ(dispatched_, 2);
  EXPECT_EQ(bMem_->Take().size(), 0u);
  EXPECT_EQ(traceflow_global_time, 5000u + 20000u);
}

// The same from the agent's side: another process on the user shim.
TEST_F(TraceflowTest, InjectionFromAnotherProcess) {
  Hook(a_);
  Hook(b_);
  // The peer sends this request and waits for 152 bytes: a receive observation of 92 and a
  // delivery of 60.
  Bytes req = Request(Ipv4Frame());
  std::vector<std::string> argv = {
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hxkdev_testhost").string(),
      "peer", "traceflow_oznt_hxklink", "send", ozn::testing::ToHex(req.data(), req.size()), "recv", "152"};
  ozn::testing::ProcessOptions opts;
  // Both processes must share the root for the peer to find this host's channel.
  opts.env = {{"HXK_ROOT", root().string()}};
  ozn::testing::Subprocess peer(argv, opts);
  // The peer prints the 152 bytes as one line once it has them all.
  ASSERT_TRUE(peer.WaitForOutput("0004005c", 10s)) << peer.out() << peer.err();
  std::string out = peer.out();
  // Type 4 and length 0x5c, which is 92: the start of the receive observation and so of the peer's
  // output line.
  size_t at = out.find("0004005c");
  std::string hex = out.substr(at, out.find('\n', at) - at);
  // Two hex digits per byte, 304 in all; stopping here on a shorter line keeps the split below
  // within bounds.
  ASSERT_EQ(hex.size(), 2u * 152) << out;
  std::string bytes = ozn::testing::FromHex(hex);
  Bytes rx(bytes.begin(), bytes.begin() + 92), dl(bytes.begin() + 92, bytes.end());
  EXPECT_EQ(Decode(rx)["from"], "1");
  EXPECT_EQ(Decode(dl)["port_uuid"], "bbbbbbbb000011112222333333333333");
  EXPECT_EQ(bMem_->Take().size(), 0u);
}

// The window closes 20 s after the injection, on the manual clock.
TEST_F(TraceflowTest, WindowLastsTwentySeconds) {
  // A is not hooked here, so the first message is the delivery and no receive observation comes
  // before it.
  Hook(b_);
  Connect();
  Send(Request(Ipv4Frame()));
  ASSERT_EQ(Decode(Next())["type"], "5");
  uint64_t end = traceflow_global_time;
  // The clock moves only when the test advances it, so the end can be compared exactly.
  EXPECT_EQ(end, NowMs() + 20000);
  // One millisecond before the end: still open, so the packet is reported and swallowed.
  host().advance(19999ms);
  Output(b_, TracePkt(Ipv4Frame()));
  EXPECT_EQ(Decode(Next())["type"], "5");
  EXPECT_EQ(bMem_->Take().size(), 0u);
  // Now exactly at the end, which is already outside the window: the packet reaches B.
  host().advance(1ms);
  Output(b_, TracePkt(Ipv4Frame()));
  EXPECT_EQ(bMem_->Take().size(), 1u);
  // The packet let through must not have been reported either.
  ExpectNothingBefore();
}

// A request that is not right never puts a packet on the wire, and the
// window stays shut.
TEST_F(TraceflowTest, BadRequestsAreRefused) {
  Hook(a_);
  Connect();
  Bytes frame = Ipv4Frame();
  // One byte of 9 and fifteen zeros: a UUID no port of the fixture has.
  const uint8_t unknown[16] = {9};
  // Claims 73 bytes for a 72-byte frame. The later case with 0xffffffff covers sums: adding the
  // 44-byte header in 32 bits would wrap round to 43 and look small.
  Bytes tooLong = Request(frame, 0, static_cast<int64_t>(frame.size()) + 1);
  Bytes short43 = Request(frame);
  // One byte less than the header. The length field is set to 43 as well, so the message is whole
  // on the stream and the next case starts at a message boundary.
  short43.resize(43);
  short43[2] = 0, short43[3] = 43;
  struct Case {
    const char* name;
    Bytes request;
    const char* line;
  } cases[] = {
      {"packet length 16", Request(Bytes(16, 1)), "Invalid inject packet length"},
      {"shorter than a frame", Request(Bytes(59, 1)),
       "Inject packet length 59 is less than minimum eth frame length 60"},
      {"injection point 1", Request(frame, 1), "Unsupported packet injection point = 1"},
      {"packet beyond the request", tooLong, "Inject packet length 73 exceeds the request's 72 bytes"},
      {"length field far beyond", Request(frame, 0, 0xffffffffll), "exceeds the request's"},
      {"request without its header", short43, "is less than its header 44"},
      {"unknown port", Request(frame, 0, -1, unknown), "Find switch port ID fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share words such as "exceeds the request's"; clearing the log makes sure the
    // line found belongs to this case.
    host().clearLog();
    Send(c.request);
    EXPECT_TRUE(WaitLog(c.line));
  }
  // Checked once for all the cases: not one of them reached the switch, opened the window or
  // caused an observation.
  EXPECT_EQ(dispatched_, 0);
  EXPECT_EQ(traceflow_global_time, 0u);
  ExpectNothingBefore();
}

// Header lengths in the frame that point the identifier outside it: the
// leaf input drops the packet instead of reading past its end.
TEST_F(TraceflowTest, IdentifierOutsideTheFrameIsRefused) {
  Hook(a_);
  Connect();
  Bytes v4 = Ipv4Frame();
  struct Case {
    const char* name;
    // Where the frame is 72 bytes long, the headers put its end at 14 + 1500 = 1514, at 14 + 1 =
    // 15 and at 54 + 200 = 254. Two lie past the frame, and 15 leaves no room for 16 bytes after
    // the Ethernet header. The last case has an ethertype with no rule.
    Bytes frame;
  } cases[] = {
      {"IPv4 total length past the frame", Ipv4Frame(14, 1500)},
      {"IPv4 total length 1", Ipv4Frame(14, 1)},
      {"IPv6 payload length past the frame", WithEthertype(v4, 0x86DD, 18, 200)},
      {"other ethertype", WithEthertype(v4, 0x88b5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().clearLog();
    // The request itself is well formed, so the packet is injected and it is A's input hook that
    // refuses it.
    Send(Request(c.frame));
    EXPECT_TRUE(WaitLog("leaf input get meta data fail"));
  }
  // The hook runs before the switch's dispatch, so a dropped packet is never counted.
  EXPECT_EQ(dispatched_, 0);
  // The same bounds let a good IPv6 frame and an ARP frame through.
  Bytes v6 = WithEthertype(v4, 0x86DD, 18, static_cast<int>(v4.size()) - 54 - 14);
  // The payload length is 72 - 54 - 14 = 4, which puts the end at 58 and the identifier at 42,
  // ahead of the padding as in the IPv4 frame.
  std::memcpy(v6.data() + v6.size() - 14 - 16, kRound, 16);
  Bytes arp = WithEthertype(v4, 0x0806);
  // ARP has no length to go by, so the identifier is looked for at the very end of the frame,
  // bytes 56 to 71.
  std::memcpy(arp.data() + arp.size() - 16, kRound, 16);
  for (const Bytes& f : {v6, arp}) {
    Send(Request(f));
    Fields rx = Decode(Next());
    EXPECT_EQ(rx["type"], "4");
    EXPECT_EQ(rx["round"], kRoundHex);
  }
}

// A packet only partly mapped is worked on as a contiguous copy that takes
// its place.
TEST_F(TraceflowTest, SplitPacketIsCopied) {
  Hook(b_);
  Connect();
  // The injection is here only to open the window; its delivery is read off so that the next
  // message belongs to the split packet.
  Send(Request(Ipv4Frame()));
  ASSERT_EQ(Decode(Next())["type"], "5");
  Bytes f = Ipv4Frame();
  // Only 20 bytes are mapped, while the identifier starts at 42.
  hxk_Pkt* p = hxk::net::PacketFromBytes(f, 20);
  ASSERT_EQ(ozn_PktAttrSet(p, OZN_PKT_ATTR_SLOT_BASE + 7, 0), HXK_OK);
  // Both the original and the copy have to be released; TearDown's packet count would show either
  // one left over.
  Output(b_, p);
  Fields dl = Decode(Next());
  EXPECT_EQ(dl["type"], "5");
  EXPECT_EQ(dl["round"], kRoundHex);
}

// The overlay finds a traced frame's round identifier through the export:
// in place when the frame is contiguous, else in a whole copy it releases.
TEST_F(TraceflowTest, OtherModulesFindTheRoundIdentifierOfAFrame) {
  const Bytes f = Ipv4Frame();
  const Bytes round(kRound, kRound + 16);
  hxk_Pkt* whole = hxk::net::PacketFromBytes(f);
  // The first 20 bytes are mapped, so the identifier at 42 can only be read from a copy.
  hxk_Pkt* split = hxk::net::PacketFromBytes(f, 20);
  hxk_Pkt* copy = nullptr;
  const hxk_uint8* id = nullptr;
  EXPECT_EQ(TF_PktGetMetadata(whole, &copy, &id), HXK_EALREADY);
  EXPECT_EQ(copy, nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(Bytes(id, id + 16), round);
  EXPECT_EQ(TF_PktGetMetadata(split, &copy, &id), HXK_OK);
  ASSERT_NE(copy, nullptr);
  // Must come before the release below, because id points into the copy.
  EXPECT_EQ(Bytes(id, id + 16), round);
  hxk_PktRelease(copy);
  Bytes other = WithEthertype(f, 0x88b5);
  hxk_Pkt* unknown = hxk::net::PacketFromBytes(other);
  EXPECT_EQ(TF_PktGetMetadata(unknown, &copy, &id), HXK_NOT_SUPPORTED);
  // A missing copy pointer is refused even for a contiguous frame that would need no copy.
  EXPECT_EQ(TF_PktGetMetadata(whole, nullptr, &id), HXK_BAD_PARAM);
  for (hxk_Pkt* p : {whole, split, unknown}) hxk_PktRelease(p);
}

// Clears all 64 bytes so that no stack contents follow the text. strcpy does not check the size,
// so the text must be shorter than 64 characters.
void Uuid64(const char* text, char (&out)[64]) {
  std::memset(out, 0, 64);
  std::strcpy(out, text);
}

// Every sender, decoded: fields, components, ranges folded to 0 and the
// port identities the transmit side fills in.
TEST_F(TraceflowTest, SendersWriteTheirObservations) {
  Connect();
  const uint8_t mac[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  const uint8_t spi[3] = {0x01, 0x02, 0x03};
  // Its bytes are those of gnrHex, so a UUID sent in the wrong byte order would show.
  const char* gnr = "0a0b0c0d-0e0f-1011-1213-141516171819";
  const std::string gnrHex = "0a0b0c0d0e0f10111213141516171819";
  const std::string aHex = "11111111222233334444555555555555";
  std::string uplinkHex = ozn::testing::ToHex(kUplinkText);
  // The uplink field is 48 bytes of text padded with zeros: 13 characters give 26 hex digits,
  // filled up to 96.
  uplinkHex.resize(96, '0');

  struct Case {
    const char* name;
    std::function<void()> send;
    // Complete, not a sample: a field that is set but not named here makes the comparison fail.
    Fields want;
  };
  std::vector<Case> cases = {
      {"forward",
       [&] {
         TF_ForwardObsv r{htonl(0x0a000001), htonl(0x0a000002), 77, c_, 0x0102030405060708ull};
         TF_SendForwardObsv(kRound, &r);
       },
       {{"type", "2"}, {"component", "4"}, {"local", "0a000001"}, {"remote", "0a000002"}, {"label", "77"},
        {"context", std::to_string(0x0102030405060708ull)}, {"uplink", uplinkHex}}},
      {"drop",
       [&] {
         // The 5 is in the record's unused member and must not turn up in the message, not even as
         // a reason.
         TF_DropObsv r{5, a_};
         TF_SendDropObsv(kRound, &r);
       },
       {{"type", "3"}, {"component", "4"}, {"port_uuid", aHex}}},
      {"receive from a tunnel",
       [&] {
         TF_ReceiveObsv r{htonl(0x0a000001), htonl(0x0a000003), 9, c_, TF_RECV_FROM_TUNNEL};
         TF_SendReceiveObsv(kRound, &r);
       },
       {{"type", "4"}, {"component", "4"}, {"from", "2"}, {"local", "0a000001"}, {"remote", "0a000003"},
        {"label", "9"}, {"uplink", uplinkHex}}},
      {"receive from elsewhere",
       [&] {
         // 7 is neither local nor tunnel. The addresses, label and uplink are filled in, yet none
         // is expected in the message.
         TF_ReceiveObsv r{1, 2, 3, c_, 7};
         TF_SendReceiveObsv(kRound, &r);
       },
       {{"type", "4"}, {"component", "4"}}},
      {"deliver, ranges folded",
       [&] {
         // Delivered-to 9 and resolution 6 are outside 1 to 4 and 0 to 5. Both become 0, and
         // Decode leaves them out.
         TF_DeliverObsv r{a_, 300, 9, {}, 6};
         std::memcpy(r.targetMac, mac, 6);
         TF_SendDeliverObsv(kRound, &r);
       },
       {{"type", "5"}, {"component", "4"}, {"port_uuid", aHex}, {"vlan", "300"}, {"mac", "deadbeef0001"}}},
      {"L2/L3 forward from a bridge",
       [&] {
         TF_L2L3IOObsv r{};
         // Direction 0 selects type 6 and puts the component's UUID in src_uuid. Component 3 in
         // the record is 5 in the message: the two numberings differ.
         r.direction = 0, r.component = 3, r.segmentID = 5001;
         Uuid64(gnr, r.componentUUID);
         Uuid64(kPortAText, r.lifUUID);
         // The message has 16 bits for the subtype, so 0x10002 arrives as 2.
         r.siSubtype = 0x10002, r.siRuleID = 44, r.siIndex = 3, r.siTTL = 63;
         std::memcpy(r.spi, spi, 3);
         std::memcpy(r.mac, mac, 6);
         TF_SendL2L3IOObsv(kRound, &r);
       },
       {{"type", "6"}, {"component", "5"}, {"segment", "5001"}, {"src_uuid", gnrHex}, {"lport_uuid", aHex},
        {"spi", std::to_string(0x010203)}, {"si_rule", "44"}, {"si_subtype", "2"}, {"si_index", "3"},
        {"si_ttl", "63"}, {"si_mac", "deadbeef0001"}}},
      {"L2/L3 receive by service insertion, proxy",
       [&] {
         TF_L2L3IOObsv r{};
         // Direction 1 selects type 7 and puts the UUID in dst_uuid; component 5 becomes 6.
         r.direction = 1, r.component = 5, r.segmentID = 7;
         Uuid64(gnr, r.componentUUID);
         Uuid64(gnr, r.lifUUID);
         r.siSubtype = 2;
         std::memcpy(r.mac, mac, 6);
         TF_SendL2L3IOObsv(kRound, &r);
       },
       {{"type", "7"}, {"component", "6"}, {"segment", "7"}, {"dst_uuid", gnrHex}, {"lport_uuid", gnrHex},
        {"si_subtype", "2"}, {"si_mac", "deadbeef0001"}}},
      {"firewall forward",
       [&] {
         // The firewall is always component 3 in the message; the 0xff in the unused byte must not
         // be sent.
         TF_DfwIOObsv r{0, 0xff, 1234, a_};
         TF_SendDfwIOObsv(kRound, &r);
       },
       {{"type", "6"}, {"component", "3"}, {"fw_rule", "1234"}, {"lport_uuid", aHex}}},
      {"spoofguard forward, IPv4",
       [&] {
         TF_SpgIOObsv r{};
         // The flags add up to 4 + 8 + 2 = 14. The VLAN is copied as it lies in memory, so on a
         // little-endian host 0x01020304 reads 04030201; it is expected although its flag is
         // clear.
         r.direction = 0, r.portID = a_, r.flags = TF_SPG_IP | TF_SPG_IPV4 | TF_SPG_MAC, r.vlan = 0x01020304;
         std::memcpy(r.mac, mac, 6);
         // All 16 bytes are filled, but for IPv4 only the first four may be sent.
         std::memset(r.ip, 0xcc, 16);
         r.prefixLen = 24;
         TF_SendSpgIOObsv(kRound, &r);
       },
       {{"type", "6"}, {"component", "7"}, {"lport_uuid", aHex}, {"spg_flags", "14"}, {"spg_vlan", "04030201"},
        {"spg_mac", "deadbeef0001"}, {"spg_ip", "cccccccc000000000000000000000000"}, {"spg_prefix", "24"}}},
      {"resend, neighbour solicitation",
       [&] {
         // Kind 2 in the record is 3 in the message.
         TF_ResendObsv r{1, 5001, a_, 2};
         TF_SendResendObsv(kRound, &r);
       },
       {{"type", "6"}, {"component", "1"}, {"segment", "5001"}, {"lport_uuid", aHex}, {"resend", "3"}}},
      {"resend, other kind",
       [&] {
         // A kind outside 1 and 2 is still sent, as 1.
         TF_ResendObsv r{1, 1, a_, 9};
         TF_SendResendObsv(kRound, &r);
       },
       {{"type", "6"}, {"component", "1"}, {"segment", "1"}, {"lport_uuid", aHex}, {"resend", "1"}}},
      {"logical drop by the firewall",
       [&] {
         TF_LogicalDropObsv r{};
         // The ARP reason is set but not expected for component 4, unlike the component 1 case
         // that follows.
         r.component = 4, r.reason = 2, r.arpReason = 3, r.ruleID = 99, r.portID = a_, r.siSubtype = 1;
         std::memcpy(r.spi, spi, 3);
         TF_SendLogicalDropObsv(kRound, &r);
       },
       {{"type", "8"}, {"component", "3"}, {"reason", "2"}, {"rule", "99"}, {"lport_uuid", aHex},
        {"spi", std::to_string(0x010203)}, {"si_subtype", "1"}}},
      {"logical drop on a destroyed network",
       [&] {
         TF_LogicalDropObsv r{};
         r.component = 1, r.reason = 4, r.arpReason = 6, r.portID = a_;
         TF_SendLogicalDropObsv(kRound, &r);
       },
       {{"type", "8"}, {"component", "1"}, {"reason", "4"}, {"arp_reason", "6"}, {"lport_uuid", aHex}}},
      {"logical drop by a router, reasons folded",
       [&] {
         TF_LogicalDropObsv r{};
         // Reason 8 and ARP reason 2 are both folded to 0 for the router, so neither is in the
         // expectation.
         r.component = 2, r.reason = 8, r.arpReason = 2, r.portID = a_;
         Uuid64(gnr, r.componentUUID);
         TF_SendLogicalDropObsv(kRound, &r);
       },
       {{"type", "8"}, {"component", "2"}, {"comp_uuid", gnrHex}}},
      {"replication",
       [&] {
         TF_ReplicateObsv r{3, htonl(0x0a000001), 12, c_};
         TF_SendReplicateObsv(kRound, &r);
       },
       {{"type", "9"}, {"component", "4"}, {"repl", "3"}, {"local", "0a000001"}, {"label", "12"},
        {"uplink", uplinkHex}}},
      {"relay, IPv4",
       [&] {
         TF_RelayObsv r{};
         r.component = 2, r.isIPv4 = 1, r.msgType = 2, r.portID = a_;
         std::memset(r.relayServer, 0x11, 16);
         std::memset(r.destServer, 0x22, 16);
         // If these bytes leaked into the message they would appear as comp_uuid or as a non-zero
         // address tail.
         std::memset(r.unused, 'x', sizeof r.unused);
         TF_SendRelayObsv(kRound, &r);
       },
       {{"type", "10"}, {"component", "2"}, {"v4", "1"}, {"relay", "11111111000000000000000000000000"},
        {"dest", "22222222000000000000000000000000"}, {"msg_type", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    Fields got = Decode(Next());
    // Decode has already checked the length, and the time differs from run to run, so both are
    // left out of the comparison.
    got.erase("length");
    got.erase("time");
    // `at` throws when the identifier is missing, where operator[] would add an empty entry to the
    // map.
    EXPECT_EQ(got.at("round"), kRoundHex);
    got.erase("round");
    EXPECT_EQ(got, c.want);
  }
}

// What the senders refuse, and what the transmit side cannot fill in, is
// never sent.
TEST_F(TraceflowTest, ObservationsThatCannotBeCompletedAreNotSent) {
  Connect();
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* line;
  };
  std::vector<Case> cases = {
      {"deliver to a port whose ID is no UUID",
       [&] {
         // C is a real port, but "uplink-port-7" cannot be turned into 16 bytes.
         TF_DeliverObsv r{c_, 0, 1, {}, 0};
         TF_SendDeliverObsv(kRound, &r);
       },
       "TF obsv deliver get switch port UUID fail"},
      {"drop at an unknown port",
       [&] {
         TF_DropObsv r{0, 4242};
         TF_SendDropObsv(kRound, &r);
       },
       "TF obsv drop get switch port UUID fail"},
      {"L2/L3 with a component text that is no UUID",
       [&] {
         TF_L2L3IOObsv r{};
         // The last group has 11 digits instead of 12, so the text is 35 characters long.
         Uuid64("0a0b0c0d-0e0f-1011-1213-14151617181", r.componentUUID);
         TF_SendL2L3IOObsv(kRound, &r);
       },
       "TF obsv logical fwd get gnr UUID fail"},
      {"L2/L3 with an unknown direction",
       [&] {
         TF_L2L3IOObsv r{};
         // Only 0 and 1 are directions.
         r.direction = 2;
         TF_SendL2L3IOObsv(kRound, &r);
       },
       "Observation unknown L2-L3 direction"},
      {"logical drop with a bad switch text",
       [&] {
         TF_LogicalDropObsv r{};
         r.component = 1;
         // The right length, but a plus sign where the first dash belongs, so counting characters
         // would not catch it.
         Uuid64("0a0b0c0d+0e0f-1011-1213-141516171819", r.componentUUID);
         TF_SendLogicalDropObsv(kRound, &r);
       },
       "TF obsv logical drop get gns UUID fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_TRUE(WaitLog(c.line));
    // The log line is waited for first, so the refusal is complete before the marker goes out and
    // a message sent in spite of it would arrive ahead of the marker.
    ExpectNothingBefore();
  }
}

// ---- live-upgrade registration, with a stand-in poster ----

struct RtmPayload {
  uint32_t version;
  uint32_t rtmModuleID;
  uint8_t op;
  // Spelled out so that the pointer after it starts at byte 16.
  uint8_t pad[7];
  void* fn;
  void* getClientName;
  uint32_t buildNum;
  uint32_t pad2;
  void* getRestoreState;
};
// 16 bytes up to the padding, two pointers, two 32-bit numbers and one pointer: 16 + 16 + 8 + 8.
// The payload crosses the event as a bare pointer, so no compiler would notice a changed layout.
static_assert(sizeof(RtmPayload) == 48);

// What the fakes were called with. `ops` and `handle` point into the module's own memory, so they
// may be followed only while it is loaded.
struct Registered {
  int calls = 0;
  hxk_ModuleID module = 0;
  std::string name;
  const uint8_t* ops = nullptr;
  void** handle = nullptr;
  void* unregistered = nullptr;
};
// Global because the fakes are passed as plain function pointers and get no context of their own.
Registered g_reg;
// Only its address matters: it is the handle given out by FakeRegister and expected back at
// unregistration.
char g_entry[32] = "oznt-traceflow";

HXK_ReturnStatus FakeRegister(hxk_ModuleID module, const char* name, const void* ops, void** handle) {
  ++g_reg.calls;
  g_reg.module = module;
  g_reg.name = name;
  g_reg.ops = static_cast<const uint8_t*>(ops);
  // The address of the module's handle is kept, not just its value, so the test can later read
  // what the module holds there.
  g_reg.handle = handle;
  *handle = g_entry;
  return HXK_OK;
}
HXK_ReturnStatus FakeUnregister(void* handle) {
  g_reg.unregistered = handle;
  return HXK_OK;
}

TEST_F(TraceflowTest, RegistersWithTheLiveUpgradeModule) {
  // The record outlives a test, so a repeated run must start from zero calls.
  g_reg = {};
  Connect();
  auto post = [&](uint32_t version, uint8_t op, uint32_t build) {
    RtmPayload p{};
    p.version = version;
    p.op = op;
    // Op 0 offers the register function and op 1 the unregister function, through the same member.
    p.fn = op == 0 ? reinterpret_cast<void*>(FakeRegister) : reinterpret_cast<void*>(FakeUnregister);
    p.buildNum = build;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.rtm.client", &p), HXK_OK);
  };
  // A version of 0 is refused before the function is called, even though the build matches.
  post(0, 0, OZN_BUILD_NUMBER);
  EXPECT_EQ(LogCount("Traceflow: Unsupported RTM version: 0"), 1u);
  // A poster of another build is passed over, and the post itself still succeeds.
  post(1, 0, OZN_BUILD_NUMBER + 1);
  EXPECT_EQ(LogCount("Skip registration for oznt-traceflow"), 1u);
  EXPECT_EQ(g_reg.calls, 0);

  post(1, 0, OZN_BUILD_NUMBER);
  ASSERT_EQ(g_reg.calls, 1);
  EXPECT_EQ(g_reg.name, "oznt-traceflow");
  EXPECT_EQ(g_reg.module, host().modules()[1].id);
  // Of the operations only pre-dual-load (slot 5) is given.
  for (int slot = 0; slot < 12; ++slot) {
    void* fn;
    // Slot n lies 8 * n bytes into the table; it is read with memcpy because the test knows the
    // table only as bytes.
    std::memcpy(&fn, g_reg.ops + 8 * slot, 8);
    EXPECT_EQ(fn != nullptr, slot == 5) << "slot " << slot;
  }
  using Op = HXK_ReturnStatus (*)(void*);
  Op preDualLoad;
  // Slot 5 is at 5 * 8 = 40.
  std::memcpy(&preDualLoad, g_reg.ops + 40, 8);
  // The operation is called with the handle the module stored at registration, which is g_entry.
  EXPECT_EQ(preDualLoad(*g_reg.handle), HXK_OK);
  EXPECT_EQ(LogCount("TF_RtmPreDualLoad for oznt-traceflow"), 1u);
  // The channel is closed: observations go nowhere.
  TF_DropObsv r{0, a_};
  TF_SendDropObsv(kRound, &r);
  EXPECT_EQ(LogCount("Fail to send traceflow packet drop observation"), 1u);
  // Empty when nothing comes within 200 ms and also when the read finds the channel closed.
  EXPECT_TRUE(Next(200ms).empty());

  post(1, 1, OZN_BUILD_NUMBER);
  // Unregistering still works after the channel was closed, and must give back the handle received
  // at registration.
  EXPECT_EQ(g_reg.unregistered, static_cast<void*>(g_entry));
}

}  // namespace
