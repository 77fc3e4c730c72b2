// Exported connections told as flow records: which host is the source by
// direction and translation, what the action reads back as, how TCP peers
// sum up, and what does not fit or cannot be told.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>
#include <utility>

#include "hxk/status.h"
#include "hxk/util.h"
#include "lumo2pf/lumo2pf_flowrec.h"

namespace lumo::testing {
namespace {

// Addresses are 10.0.0.last with the remaining bytes zero, so a test can tell hosts apart by their
// last byte alone. The port is stored as given, not swapped to network order.
pf_state_host Host(uint8_t last, uint16_t port) {
  pf_state_host h{};
  reinterpret_cast<uint8_t*>(&h.addr)[0] = 10;
  reinterpret_cast<uint8_t*>(&h.addr)[3] = last;
  h.port = port;
  return h;
}

pf_state_export State(uint8_t dir, uint8_t proto = 17) {
  pf_state_export s{};
  s.id = __builtin_bswap64(7);
  s.af = PF_AF_INET;
  s.proto = proto;
  s.direction = dir;
  s.lan = Host(1, 1000);
  s.gwy = Host(1, 1000);
  s.ext = Host(2, 53);
  s.packets[0] = 5;
  s.packets[1] = 3;
  // Rule number 0 is a real rule, not a missing one. With the nat and anchor numbers set to
  // PF_EXPORT_NO_RULE, only the first rule slot is filled, which is why a record from this state
  // has rule_bits 1 and rule_id[0] 42.
  s.rule_nr = 0;
  s.rule_id = 42;
  s.nat_nr = s.anchor_nr = PF_EXPORT_NO_RULE;
  return s;
}

// The record comes back whatever the status was, so callers that expect a refusal should look only
// at the status check made here.
LumoFlowRecord Convert(const pf_state_export& s, uint32_t rc = HXK_OK) {
  LumoFlowRecord r{};
  EXPECT_EQ(LUMOConvertPfToFlowRecord(&s, &r, sizeof r), rc);
  return r;
}

TEST(FlowRecord, HostsByDirectionAndTranslation) {
  struct Case {
    const char* what;
    uint8_t dir;
    bool reversed;
    pf_state_host gwy;
    uint8_t src, dst, xlate;  // last address bytes
    // State puts 5 packets in slot 0 and 3 in slot 1. The inbound case expects 5 here and the
    // outbound cases 3, so the record's slot 0 is the inbound side and the engine's two slots
    // trade places for PF_OUT.
    uint64_t in;              // packets on the inbound side
  } cases[] = {
      {"outbound, untranslated", PF_OUT, false, Host(1, 1000), 1, 2, 0, 3},
      {"outbound, translated", PF_OUT, false, Host(9, 2000), 1, 2, 9, 3},
      {"inbound", PF_IN, false, Host(9, 2000), 2, 1, 9, 5},
      {"outbound, reversed translation", PF_OUT, true, Host(9, 2000), 2, 9, 1, 3},
  };
  for (const Case& c : cases) {
    pf_state_export s = State(c.dir);
    // A gwy that differs from lan is what makes a case translated. With gwy 9, the outbound case
    // tells lan 1 as source and 9 as the translated address, inbound takes ext 2 as source and lan
    // 1 as destination, and the reversed case goes from ext 2 to gwy 9 with lan 1 as the
    // translated address.
    s.gwy = c.gwy;
    if (c.reversed) s.xlate_flags |= PFSTATE_REMOTE_XLATE;
    LumoFlowRecord r = Convert(s);
    EXPECT_EQ(r.u.v4.src[3], c.src) << c.what;
    EXPECT_EQ(r.u.v4.dst[3], c.dst) << c.what;
    EXPECT_EQ(r.u.v4.xlate[3], c.xlate) << c.what;
    EXPECT_EQ(r.packets[0], c.in) << c.what;
    EXPECT_EQ(r.packets[0] + r.packets[1], 8u) << c.what;
    EXPECT_EQ(r.id, s.id);
    EXPECT_EQ(r.rule_bits, 1);
    EXPECT_EQ(r.rule_id[0], 42u);
  }
}

TEST(FlowRecord, ActionsReadBackAsTheLibrarysCodes) {
  // The code depends on the flag as well as the action: PF_DROP reads back as 2 when the action
  // was set but as 1 when it was only requested. With no flag, the engine's number passes through
  // unchanged, as 13 does.
  struct Case {
    uint8_t flags, action, code;
  } cases[] = {
      {PF_STATE_ACTION_SET, PF_PASS, 3},  {PF_STATE_ACTION_SET, PF_DROP, 2},
      {PF_STATE_ACTION_SET, PF_PUNT, 0},  {PF_STATE_ACTION_SET, PF_PBR, 4},
      {PF_STATE_ACTION_REQUESTED, PF_DROP, 1}, {0, 13, 13},
  };
  for (const Case& c : cases) {
    pf_state_export s = State(PF_OUT);
    s.action_flags = c.flags;
    s.action = c.action;
    LumoFlowRecord r = Convert(s);
    EXPECT_EQ(r.action_flag, c.flags);
    // The casts to int make the failure message print numbers; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(r.action, c.code) << int(c.flags) << " " << int(c.action);
  }
}

TEST(FlowRecord, TcpPeersSumUp) {
  // Each row gives the two peers' states and the one summary expected for the pair. State 10 on
  // either side yields 1 whatever the order, while 4 on both sides yields 3.
  struct Case {
    uint8_t a, b;
    uint16_t summary;
  } cases[] = {{10, 4, 1}, {4, 10, 1}, {6, 4, 0}, {4, 4, 3}, {2, 4, 2}};
  for (const Case& c : cases) {
    pf_state_export s = State(PF_OUT, 6);
    s.src.state = c.a;
    s.dst.state = c.b;
    // Only the source peer gets a window; the destination's stays zero. Reading 512 back therefore
    // shows which peer the record takes it from.
    s.src.max_win = 512;
    s.rtt_us = 77;
    LumoFlowRecord r = Convert(s);
    EXPECT_EQ(r.u.v4.p.tcp.summary, c.summary) << int(c.a) << " " << int(c.b);
    EXPECT_EQ(r.u.v4.p.tcp.window, 512);
    EXPECT_EQ(r.u.v4.p.tcp.rtt_us, 77u);
    EXPECT_TRUE(r.conn_flags & kLumoFlowTcpUnmarked);
  }
}

TEST(FlowRecord, FamiliesAndWhatCannotBeTold) {
  pf_state_export s = State(PF_OUT);
  s.af = PF_AF_INET6;
  // Byte 15 lies past the four bytes an IPv4 address takes, so finding it in the record shows that
  // the long form of the address was copied.
  reinterpret_cast<uint8_t*>(&s.ext.addr)[15] = 0x22;
  LumoFlowRecord r = Convert(s);
  EXPECT_EQ(r.u.v6.dst[15], 0x22);
  // Ports of an exported connection are compared without ntohs, because Host stored them
  // unswapped. Records made from packets keep network order and need the swap.
  EXPECT_EQ(r.u.v6.p.dport, 53);

  s.proto = 47;  // other protocols carry a constant where ports would be
  EXPECT_EQ(Convert(s).u.v6.p.gw.control_id, 64u);
  s.af = PF_AF_INET;
  EXPECT_EQ(Convert(s).u.v4.other, 12u);

  s = State(PF_OUT);
  s.af = 7;
  Convert(s, HXK_FAILURE);  // ports of a family not known
  // PF_INOUT names neither side, so no host can be chosen as the source and the conversion is
  // refused.
  s = State(PF_INOUT);
  Convert(s, HXK_FAILURE);
  LumoFlowRecord small{};
  // One byte too little room has its own status, distinct from the HXK_FAILURE that a null state
  // gives.
  EXPECT_EQ(LUMOConvertPfToFlowRecord(&s, &small, sizeof small - 1), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(LUMOConvertPfToFlowRecord(nullptr, &small, sizeof small), HXK_FAILURE);
}

// A packet as the engine's descriptor holds it, with the headers it points to.
struct Packet {
  uint8_t eh[14] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 8, 0};  // destination, then source MAC
  pf_addr src{}, dst{};
  pf_tcphdr tcp{};
  pf_udphdr udp{};
  pf_icmphdr icmp{};
  pf_pdesc pd{};

  // The descriptor points at this object's own addresses and headers, so a Packet must stay where
  // it was built: the pd of a copy would still refer to the original.
  Packet(uint8_t proto, uint8_t af = PF_AF_INET) {
    src.addr8[0] = 10, src.addr8[3] = 1;
    dst.addr8[0] = 10, dst.addr8[3] = 2;
    pd.af = af;
    pd.proto = proto;
    pd.tot_len = 90;
    pd.eh = eh;
    pd.src = &src;
    pd.dst = &dst;
    // Both headers get the same ports in network order, so a TCP and a UDP packet differ in their
    // key by the protocol byte alone.
    tcp.th_sport = udp.uh_sport = htons(1000);
    tcp.th_dport = udp.uh_dport = htons(53);
    tcp.th_win = htons(512);
    tcp.th_flags = 0x12;
    icmp.icmp_type = 8;
    icmp.icmp_code = 1;
    // Every protocol other than 6 and 17 gets the ICMP header, so the pointer is non-null for 47
    // and 0 too. The casts give the conditional's branches one common pointer type.
    pd.hdr.any = proto == 6 ? static_cast<void*>(&tcp) : proto == 17 ? static_cast<void*>(&udp) : &icmp;
  }
  // The contents of the addresses are swapped while pd.src and pd.dst keep pointing at the same
  // members. Only the UDP ports change ends, so use this on UDP packets.
  void Reverse() {
    std::swap(src, dst);
    std::swap(udp.uh_sport, udp.uh_dport);
  }
  // There are no connection attributes and no place for their values, so the whole size given
  // belongs to the record. 0x0008 is how a little-endian host reads the bytes 8, 0 that end the
  // frame header; 9 comes back as the rule id and 3 as the record type.
  LumoFlowRecord Convert(uint8_t dir = PF_OUT, uint32_t rc = HXK_OK) {
    LumoFlowRecord r{};
    EXPECT_EQ(LUMOConvertPfPDescToFlowRecord(&pd, nullptr, &r, nullptr, sizeof r, 0x0008, 9, dir, 3), rc);
    return r;
  }
};

TEST(FlowRecord, PacketsByProtocolAndTheirIds) {
  Packet udp(17);
  // These two marks come back as kLumoFlowDefaultRule and kLumoFlowL7Rule in conn_flags.
  udp.pd.state_marks = PF_MARK_ANY_TO_ANY | PF_MARK_L7;
  LumoFlowRecord r = udp.Convert();
  EXPECT_EQ(r.len, 260);
  EXPECT_EQ(r.type, 3);
  EXPECT_EQ(r.rule_id[0], 9u);
  EXPECT_EQ(r.packets[1], 1u) << "outbound";
  EXPECT_EQ(r.bytes[1], 90u);
  EXPECT_EQ(r.packets[0], 0u);
  EXPECT_EQ(r.dst_mac[0], 1);
  EXPECT_EQ(r.src_mac[0], 2);
  EXPECT_EQ(r.u.v4.src[3], 1);
  EXPECT_EQ(ntohs(r.u.v4.p.dport), 53);
  EXPECT_EQ(r.conn_flags, kLumoFlowDefaultRule | kLumoFlowL7Rule);
  // A single packet has no duration, so both times must be the same.
  EXPECT_EQ(r.start, r.end);

  // One 5-tuple, one id; its reverse another.
  EXPECT_EQ(udp.Convert(PF_IN).id, r.id);
  // Direction is not part of the key, so only the counter slot moves: 0 for inbound, 1 for
  // outbound.
  EXPECT_EQ(udp.Convert(PF_IN).packets[0], 1u);
  Packet back(17);
  back.Reverse();
  EXPECT_NE(back.Convert().id, r.id);

  Packet tcp(6);
  LumoFlowRecord t = tcp.Convert();
  EXPECT_EQ(ntohs(t.u.v4.p.tcp.window), 512);
  EXPECT_EQ(t.u.v4.p.tcp.src_state, 0x12);
  EXPECT_NE(t.id, r.id);
  Packet icmp(1);
  LumoFlowRecord i = icmp.Convert();
  EXPECT_EQ(i.u.v4.p.gw.icmp[0], 8);
  EXPECT_EQ(i.u.v4.p.gw.icmp[1], 1);
  Packet gre(47);
  EXPECT_EQ(gre.Convert().u.v4.other, 90u) << "other protocols carry the packet's length";
  Packet six(17, PF_AF_INET6);
  six.dst.addr8[15] = 0x22;
  LumoFlowRecord v6 = six.Convert();
  EXPECT_EQ(v6.u.v6.dst[15], 0x22);
  EXPECT_EQ(ntohs(v6.u.v6.p.dport), 53);
}

// An id is the platform's byte hash of the record's whole 37-byte key, its
// zero tail included, for each layout of the key.
TEST(FlowRecord, IdsHashTheWholeKey) {
  // Taking a reference to an array of exactly 37 bytes keeps sizeof at 37 rather than a pointer's
  // size, and a key of another length does not compile.
  auto hash = [](const uint8_t (&key)[37]) { return hxk_HashBytes(key, sizeof key); };
  Packet udp(17);
  LumoFlowRecord u = udp.Convert();
  // The IPv4 key is protocol, source, destination and the two ports as they stand in the header: 1
  // + 4 + 4 + 2 + 2 = 13 bytes, which leaves 24 zero bytes that are hashed as well.
  uint8_t k4[37] = {17};
  memcpy(k4 + 1, u.u.v4.src, 4);
  memcpy(k4 + 5, u.u.v4.dst, 4);
  memcpy(k4 + 9, &udp.udp.uh_sport, 2);
  memcpy(k4 + 11, &udp.udp.uh_dport, 2);
  EXPECT_EQ(u.id, hash(k4));

  Packet gre(47);
  // Without ports the key ends after the addresses at byte 9. The addresses can come from the UDP
  // record because both packets were built with the same hosts.
  uint8_t kgre[37] = {47};
  memcpy(kgre + 1, u.u.v4.src, 4);
  memcpy(kgre + 5, u.u.v4.dst, 4);
  EXPECT_EQ(gre.Convert().id, hash(kgre));
  // A family that is not known still converts when the protocol has no ports. Its addresses stay
  // out of the key, and the packet's length follows the protocol instead.
  Packet family(47, 7);
  uint8_t other[37] = {47, 90};  // the packet's length, little-endian
  EXPECT_EQ(family.Convert().id, hash(other));

  Packet six(17, PF_AF_INET6);
  six.dst.addr8[15] = 0x22;
  // This layout fills the key exactly, 1 + 16 + 16 + 2 + 2 = 37, so it has no zero tail.
  uint8_t k6[37] = {17};
  memcpy(k6 + 1, &six.src, 16);
  memcpy(k6 + 17, &six.dst, 16);
  memcpy(k6 + 33, &six.udp.uh_sport, 2);
  memcpy(k6 + 35, &six.udp.uh_dport, 2);
  EXPECT_EQ(six.Convert().id, hash(k6));

  const uint8_t frame[14] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0x86, 0xdd};
  LumoFlowRecord l2{};
  ASSERT_EQ(LUMOConvertPfL2ToFlowRecord(frame, 0xdd86, 64, 0, 5, PF_IN, &l2), HXK_OK);
  // A frame's key starts with a zero byte, then the ethertype in wire order, then the source MAC
  // before the destination, the reverse of their order in the frame.
  uint8_t kl2[37] = {0, 0x86, 0xdd, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(l2.id, hash(kl2));
}

// IPv4 ids in a row whose keys share some leading fields with the key
// before them, or not: each is still the hash of its own key.  A thread of
// its own starts with an all-zero key.
TEST(FlowRecord, IdsOfIpv4KeysInARow) {
  struct Case {
    const char* what;
    uint8_t proto, src0, dst3;
    uint16_t sport;
  } cases[] = {
      {"all zero", 0, 0, 0, 0},
      {"another port", 17, 0, 0, 1},
      {"the addresses of the test packet", 17, 10, 2, 1000},
      {"same addresses, another port", 17, 10, 2, 1001},
      {"same addresses, another protocol", 6, 10, 2, 1001},
      {"another destination", 6, 10, 3, 1001},
      {"another source", 6, 11, 3, 1001},
      {"back to the first", 0, 0, 0, 0},
  };
  // The lambda borrows the case table by reference, which holds because the thread is joined
  // before the table goes out of scope.
  std::thread([&] {
    // The order of the rows matters, since each is meant to share fields with the one before it.
    // The first key equals the thread's all-zero start and must still give the hash of 37 zero
    // bytes.
    for (const Case& c : cases) {
      Packet p(c.proto);
      if (c.proto == 0) p.src = p.dst = pf_addr{};
      p.src.addr8[0] = c.src0;
      p.dst.addr8[3] = c.dst3;
      p.udp.uh_sport = p.tcp.th_sport = htons(c.sport);
      uint8_t key[37] = {c.proto};
      memcpy(key + 1, &p.src, 4);
      memcpy(key + 5, &p.dst, 4);
      // Protocol 0 has no ports, so bytes 9 to 12 of the expected key stay zero.
      if (c.proto == 17 || c.proto == 6) {
        memcpy(key + 9, c.proto == 17 ? &p.udp.uh_sport : &p.tcp.th_sport, 2);
        memcpy(key + 11, c.proto == 17 ? &p.udp.uh_dport : &p.tcp.th_dport, 2);
      }
      EXPECT_EQ(p.Convert().id, hxk_HashBytes(key, sizeof key)) << c.what;
    }
  }).join();
}

TEST(FlowRecord, PacketsThatCannotBeTold) {
  // The ports would be read from the header, so a TCP packet without one cannot be told.
  Packet noHeader(6);
  noHeader.pd.hdr.any = nullptr;
  noHeader.Convert(PF_OUT, HXK_FAILURE);
  Packet family(17, 7);
  family.Convert(PF_OUT, HXK_FAILURE);
  // Room for the record but not the connection's values.
  Packet udp(17);
  pfa_ctx values{};
  // The values go right behind the record's 260 bytes, so 260 + 40 = 300 bytes are needed: 299 is
  // refused and 300 is enough.
  values.attr_size = 40;
  pfa_attrconn ac{};
  ac.global = &values;
  uint8_t room[300];
  EXPECT_EQ(LUMOConvertPfPDescToFlowRecord(&udp.pd, &ac, room, room + 260, 299, 8, 9, PF_OUT, 3),
            HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(LUMOConvertPfPDescToFlowRecord(&udp.pd, &ac, room, room + 260, 300, 8, 9, PF_OUT, 3), HXK_OK)
      << "a connection holding no values copies none";
}

TEST(FlowRecord, FramesByVerdict) {
  const uint8_t frame[14] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0x86, 0xdd};
  LumoFlowRecord a{}, b{};
  ASSERT_EQ(LUMOConvertPfL2ToFlowRecord(frame, 0xdd86, 64, 0, 5, PF_IN, &a), HXK_OK);
  // Only the verdict differs, 0 against 2. It changes the record's type from 4 to 5 but is no part
  // of the key, so both frames share one id.
  ASSERT_EQ(LUMOConvertPfL2ToFlowRecord(frame, 0xdd86, 64, 2, 5, PF_IN, &b), HXK_OK);
  EXPECT_EQ(a.type, 4);
  EXPECT_EQ(b.type, 5);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.dst_mac[0], 1);
  EXPECT_EQ(a.src_mac[0], 2);
  EXPECT_EQ(a.packets[0], 1u);
  EXPECT_EQ(a.bytes[0], 64u);
  EXPECT_EQ(a.ethertype, 0xdd86);
  LumoFlowRecord other{};
  ASSERT_EQ(LUMOConvertPfL2ToFlowRecord(frame, 0x0008, 64, 0, 5, PF_IN, &other), HXK_OK);
  EXPECT_NE(other.id, a.id);
  EXPECT_EQ(LUMOConvertPfL2ToFlowRecord(nullptr, 0, 0, 0, 0, PF_IN, &a), HXK_FAILURE);
}

}  // namespace
}  // namespace lumo::testing
