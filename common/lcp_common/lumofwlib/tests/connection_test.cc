// Connection commands and their C functions: bodies as the module receives
// them, the list's order and ownership, flow records printed, and replies
// copied out no further than asked or held.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/connection_api.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// The tests build connection tuples, pass them through lists, commands and C functions, and
// compare the bytes sent and the values returned. Tuple makes a record with addresses and ports in
// network order, and Word reads a host-order word from a captured body. In the API tests an FwPeer
// is the other end of the channel: its reply function writes into the body it is handed, its
// script supplies a status, and commands() keeps bodies as sent, before the reply was written. The
// reply must be set before the call it answers. Commands pile up through a test, so the expected
// counts depend on the earlier calls.
FWConnection_ Tuple(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  // Zeroing the record matters because whole tuples are compared byte by byte. An IPv4 address
  // fills only the first 4 bytes of its field, and flags and protocol are not set here.
  FWConnection_ c{};
  inet_pton(AF_INET, src, c.src);
  inet_pton(AF_INET, dst, c.dst);
  c.srcPort = htons(sport);
  c.dstPort = htons(dport);
  return c;
}

// There is no bounds check, so at + 4 must not pass the end of the body; the tests assert the body
// size first. The copy avoids reading a word through a misaligned pointer.
uint32_t Word(const std::vector<uint8_t>& body, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, body.data() + at, 4);
  return v;
}

// The tuple's bytes as the module reads them: ports in network order, the
// flag word little-endian with the action from bit 3.
TEST(FwConnectionList, GoldenTupleOrderAndOwnership) {
  FWConnection_ c = Tuple("10.0.0.1", 80, "10.0.0.2", 1024);
  // Action 4 shifted to bit 3 gives 0x20; the direction and the IPv6 flag together make up the
  // other 0x05, so the word is 0x25.
  c.flags = uint16_t(FW_CONN_FLAG_IPV6 | (2u << FW_CONN_DIR_SHIFT) | (4u << FW_CONN_ACTION_SHIFT));
  c.protocol = 6;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  // Port 80 is 0x0050 and port 1024 is 0x0400, both high byte first, while 0x0025 goes low byte
  // first. The protocol is the last of the record's 40 bytes.
  EXPECT_EQ(std::vector<uint8_t>(b + 32, b + 40), (std::vector<uint8_t>{0x00, 0x50, 0x04, 0x00, 0x25, 0x00, 0, 6}));

  CLumoFWConnectionList empty;
  EXPECT_EQ(empty.toString(), "{}");
  EXPECT_EQ(empty.getType(), 132);
  // Comparing lists throws instead of giving an order; the cast only discards the unused result.
  EXPECT_THROW((void)(empty < empty), CUnsupportedException);

  // Added out of order with a duplicate: kept once each, written in byte
  // order; ASan reports the duplicate if it is not freed.
  CLumoFWConnectionList list;
  list.addConnection(new FWConnection_(Tuple("10.0.0.3", 53, "10.0.0.4", 5353)));
  list.addConnection(new FWConnection_(Tuple("10.0.0.1", 80, "10.0.0.2", 1024)));
  list.addConnection(new FWConnection_(Tuple("10.0.0.3", 53, "10.0.0.4", 5353)));
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(list.toString(), "{ from 10.0.0.1:80 to 10.0.0.2:1024, from 10.0.0.3:53 to 10.0.0.4:5353}");
  std::vector<uint8_t> out(80);
  unsigned written = 0;
  // Two records of 40 bytes need exactly 80, so room for 79 has to be refused.
  EXPECT_FALSE(list.toMessage(out.data(), 79, &written));
  ASSERT_TRUE(list.toMessage(out.data(), 80, &written));
  EXPECT_EQ(written, 80u);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[43], 3);
}

// Each C function's body, the reply word it copies out and its texts.
TEST(FwConnectionApi, BodiesAndReplyWords) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t length) {
    // The word sits at a different offset for different commands: behind a leading word for 23 and
    // 37, behind the 80 filter bytes for 67, and at the start for the rest. Its value is 1000 plus
    // the command number, so a function reading the wrong place or the wrong reply gives a wrong
    // number.
    const uint32_t at = command == 23 || command == 37 ? 4 : command == 67 ? 80 : 0;
    const uint32_t value = 1000 + command;
    if (at + 4 <= length) std::memcpy(body + at, &value, 4);
  };
  unsigned count = 0, set = 0, cleared = 0, byFilter = 0, all = 0;
  FWConnFilter_ filter{};
  // A pattern that is not zero makes the filter recognisable: it must be missing from the count
  // request and complete in the set-by-filter request.
  std::memset(filter.bytes, 0xab, sizeof filter.bytes);
  ASSERT_EQ(FW_GetConnectionCount(peer.handle, nullptr, nullptr, &filter, &count), 0u);
  // The higher address comes first so that sorted order differs from call order. The functions get
  // the copy in input, and the later comparison uses tuples.
  const FWConnection_ tuples[2] = {Tuple("10.0.0.9", 1, "10.0.0.8", 2), Tuple("10.0.0.1", 3, "10.0.0.2", 4)};
  FWConnection_ input[2] = {tuples[0], tuples[1]};
  ASSERT_EQ(FW_SetConnectionByList(peer.handle, nullptr, nullptr, 2, input, &set), 0u);
  ASSERT_EQ(FW_ClearAllConnection(peer.handle, nullptr, nullptr, &cleared), 0u);
  ASSERT_EQ(FW_SetConnectionByFilter(peer.handle, nullptr, nullptr, &filter, &byFilter), 0u);
  ASSERT_EQ(FW_SetAllConnection(peer.handle, nullptr, nullptr, &all), 0u);
  EXPECT_EQ(count, 1023u);
  EXPECT_EQ(set, 1037u);
  EXPECT_EQ(cleared, 1043u);
  EXPECT_EQ(byFilter, 1067u);
  EXPECT_EQ(all, 1068u);

  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].number, 23);
  EXPECT_EQ(sent[0].body, std::vector<uint8_t>(16, 0));  // the filter is not sent
  EXPECT_EQ(sent[1].number, 37);
  // An 8-byte head and two 40-byte tuples make 88. The head's first word is the count, and its
  // second is where the peer puts the result.
  ASSERT_EQ(sent[1].body.size(), 88u);
  EXPECT_EQ(Word(sent[1].body, 0), 2u);
  EXPECT_EQ(std::memcmp(sent[1].body.data() + 8, &tuples[1], 40), 0);  // byte order, not call order
  EXPECT_EQ(sent[2].body.size(), 4u);
  // The body is the 80 filter bytes followed by the result word at offset 80, from which 1067 was
  // read.
  ASSERT_EQ(sent[3].body.size(), 84u);
  EXPECT_EQ(std::memcmp(sent[3].body.data(), filter.bytes, 80), 0);
  EXPECT_EQ(sent[4].body.size(), 4u);

  // A refusal reaches the caller unchanged, with nothing copied.
  peer.script = {7};
  // The peer's own value would be 1068, so finding 5 after the call proves the output was not
  // written.
  all = 5;
  EXPECT_EQ(FW_SetAllConnection(peer.handle, nullptr, nullptr, &all), 7u);
  EXPECT_EQ(all, 5u);

  // The calls run while this array is being built, before the loop checks them. A missing handle
  // gives 2, a missing or empty argument 3, and a size that does not fit gives 17. In the last
  // case 0x7000000 records of 40 bytes are 4697620480 bytes, more than 32 bits hold; input has
  // only two records, so the refusal must come before they are read.
  struct {
    const char* name;
    FWStatus_t got;
    FWStatus_t want;
  } const refused[] = {
      {"no handle", FW_GetConnectionCount(nullptr, nullptr, nullptr, nullptr, &count), 2},
      {"no count out", FW_GetConnectionCount(peer.handle, nullptr, nullptr, nullptr, nullptr), 3},
      {"list of none", FW_SetConnectionByList(peer.handle, nullptr, nullptr, 0, input, &set), 3},
      {"no records", FW_SetConnectionByList(peer.handle, nullptr, nullptr, 2, nullptr, &set), 3},
      {"no cleared out", FW_ClearAllConnection(peer.handle, nullptr, nullptr, nullptr), 3},
      {"no filter", FW_SetConnectionByFilter(peer.handle, nullptr, nullptr, nullptr, &byFilter), 3},
      {"no result", FW_SetAllConnection(peer.handle, nullptr, nullptr, nullptr), 3},
      {"list overflows", FW_SetConnectionByList(peer.handle, nullptr, nullptr, 0x7000000u, input, &set), 17},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  // The six are the five calls that succeeded and the one the peer answered with 7.
  EXPECT_EQ(peer.commands().size(), 6u);  // none of them was sent

  marrow_port_* none = nullptr;
  CLumoFWConnectionList* list = new CLumoFWConnectionList();
  list->addConnection(new FWConnection_(Tuple("10.0.0.1", 80, "10.0.0.2", 1024)));
  EXPECT_EQ(CLumoFWCmdSetConnectionByList(none, list).toString(), "set connection  with { from 10.0.0.1:80 to 10.0.0.2:1024}");
  // The 1 is the number of records asked for and 0x1f the identifier to start from, which is
  // padded to 16 hex digits in the text.
  EXPECT_EQ(CLumoFWCmdGetConnectionStat(none, nullptr, 1, 0x1f).toString(), "describe connection stat  from 0x000000000000001f");
  EXPECT_EQ(CLumoFWCmdClearAllConnection(none).toString(), "clear all connection");
}

// The stat body, and a reply claiming more records than were asked for is
// copied no further than the caller's array.
TEST(FwConnectionApi, StatPagesAreBounded) {
  FwPeer peer;
  uint32_t claimed = 3;
  // Records of 260 bytes follow a 32-byte head that has the record count at offset 16. Each record
  // gets its own index at byte 89: offsets 32, 292 and 552 divided by 260 give 0, 1 and 2. The
  // loop condition stops it before a record that would not fit in the body.
  peer.reply = [&](uint16_t, uint8_t* body, uint32_t length) {
    std::memcpy(body + 16, &claimed, 4);
    for (uint32_t at = 32; at + 260 <= length; at += 260) body[at + 89] = uint8_t(at / 260);
  };
  // The 0xee filling tells bytes that were never written from the zeros of a copied record.
  std::vector<uint8_t> records(64 * 260 + 1, 0xee);
  unsigned returned = 0;
  ASSERT_EQ(FW_GetConnectionStat(peer.handle, nullptr, nullptr, 64, 1, records.data(), &returned), 0u);
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(records[2 * 260 + 89], 2);
  // Only three records were claimed, so the first byte of the fourth must keep its filling
  // although the body had room for 64.
  EXPECT_EQ(records[3 * 260], 0xee);
  auto body = peer.commands()[0].body;
  // 32 + 64 * 260 = 16672, and the same size is repeated in the word at offset 28.
  ASSERT_EQ(body.size(), 16672u);
  EXPECT_EQ(body[0], 1);
  // The starting identifier travels in network order, so the value 1 ends up in the last of the
  // eight bytes, while the count after it is a host-order word.
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 4, body.begin() + 12), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Word(body, 12), 64u);
  EXPECT_EQ(Word(body, 28), 16672u);

  // The peer now claims nine records for a request of two, and the result must be cut to two.
  claimed = 9;
  ASSERT_EQ(FW_GetConnectionStat(peer.handle, nullptr, nullptr, 2, 0, records.data(), &returned), 0u);
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(records[2 * 260 + 89], 2);  // the third record of the first page, untouched

  EXPECT_EQ(FW_GetConnectionStat(peer.handle, nullptr, nullptr, 0, 0, records.data(), &returned), 3u);
  EXPECT_EQ(FW_GetConnectionStat(peer.handle, nullptr, nullptr, 1, 0, nullptr, &returned), 3u);
  // 0x1000000 records of 260 bytes are 4362076160 bytes, beyond 32 bits, so the size is refused
  // before a body is built from it.
  EXPECT_EQ(FW_GetConnectionStat(peer.handle, nullptr, nullptr, 0x1000000u, 0, records.data(), &returned), 17u);
  EXPECT_EQ(peer.commands().size(), 2u);
}

// A request takes at most 100 identifiers and needs at least as many slots. The body is an 8-byte
// head, with the count first, and then 16 bytes per slot beginning with the identifier.
TEST(FwConnectionApi, DpiSlotsWithinTheOfferedRoom) {
  FwPeer peer;
  uint32_t echoed = 0;
  peer.reply = [&](uint16_t, uint8_t* body, uint32_t length) {
    std::memcpy(body, &echoed, 4);
    // The peer leaves the first 8 bytes of each slot alone, so the identifier comes back as it was
    // sent; the 2 at byte 9 is read back as the state.
    for (uint32_t at = 8; at + 16 <= length; at += 16) body[at + 8] = 1, body[at + 9] = 2;
  };
  std::vector<unsigned long> ids(101, 7);
  std::vector<FWConnDPISlot_> slots(101);
  EXPECT_EQ(FW_GetConnectionDPIInfo(peer.handle, nullptr, ids.data(), 101, slots.data(), 101), 3u);
  EXPECT_EQ(FW_GetConnectionDPIInfo(peer.handle, nullptr, ids.data(), 100, slots.data(), 99), 3u);
  EXPECT_EQ(FW_GetConnectionDPIInfo(peer.handle, nullptr, ids.data(), 1, nullptr, 1), 3u);
  // Asking for no identifiers is valid and sends the bare head.
  ASSERT_EQ(FW_GetConnectionDPIInfo(peer.handle, nullptr, ids.data(), 0, slots.data(), 0), 0u);
  EXPECT_EQ(peer.commands().back().body, std::vector<uint8_t>(8, 0));

  ids = {0x11, 0x22};
  echoed = 50;  // more than the two slots offered
  // Three slots exist but two are offered; the third shows whether the echoed count of 50 was
  // followed.
  slots.assign(3, FWConnDPISlot_{});
  ASSERT_EQ(FW_GetConnectionDPIInfo(peer.handle, nullptr, ids.data(), 2, slots.data(), 2), 0u);
  const auto body = peer.commands().back().body;
  ASSERT_EQ(body.size(), 40u);
  EXPECT_EQ(body[8], 0x11);
  EXPECT_EQ(body[24], 0x22);
  EXPECT_EQ(slots[1].stateId, 0x22u);
  EXPECT_EQ(slots[1].state, 2);
  EXPECT_EQ(slots[2].found, 0);

  CLumoFWCmdGetConnectionDPIInfo cmd(nullptr);
  const std::vector<unsigned long> many(101, 1);
  EXPECT_FALSE(cmd.addStateID(many.data(), 101));
  // The refused array must have added none of its identifiers, or these 100 and the single one
  // after them would not fit.
  EXPECT_TRUE(cmd.addStateID(many.data(), 100));
  EXPECT_TRUE(cmd.addStateID(5));  // the 101st is admitted
  EXPECT_FALSE(cmd.addStateID(6));
  CLumoFWCmdGetConnectionDPIInfo two(nullptr);
  two.addStateID(3);
  two.addStateID(4);
  EXPECT_EQ(two.toString(), "get connection dpi info of { 3, 4");
}

// Flow records as printed: IPv4 TCP with its ALG, IPv6 UDP from the IPv6
// fields, and an unknown family with empty addresses.
TEST(FwConnectionStat, FlowRecordsPrinted) {
  std::vector<uint8_t> reply(32 + 3 * 260, 0);
  const uint32_t three = 3;
  std::memcpy(reply.data() + 16, &three, 4);
  // Bytes are copied because the fields are not aligned: the identifier starts at byte 3 and the
  // time at byte 79 of a record.
  auto put = [&](unsigned i, size_t at, const void* v, size_t n) { std::memcpy(reply.data() + 32 + i * 260 + at, v, n); };
  // The identifier and the ALG data are stored in network order, unlike the start time and the
  // counters, which are written in host order.
  const uint64_t id = htobe64(0x1234), data = htobe64(0xbeef);
  const uint32_t start = 1767571207;  // 2026-01-05T00:00:07Z
  const uint16_t ipv4 = htons(0x0800), ipv6 = htons(0x86dd), p21 = htons(21), p5000 = htons(5000), p53 = htons(53);
  const uint64_t bytes[2] = {0x100, 0x200}, packets[2] = {3, 4};
  for (unsigned i = 0; i < 3; ++i) {
    put(i, 3, &id, 8);
    put(i, 79, &start, 4);
    // Packet counters come before byte counters in the record, but the printed line has the bytes
    // first and in hex, hence 100 200 3 4.
    put(i, 105, packets, 16);
    put(i, 121, bytes, 16);
  }
  // Each pair is the protocol and then the address family; 2 and 10 are the Linux values for IPv4
  // and IPv6.
  const uint8_t tcp4[2] = {6, 2}, udp6[2] = {17, 10}, odd[2] = {6, 5};
  put(0, 89, tcp4, 2);
  put(0, 91, &ipv4, 2);
  uint8_t a4[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  put(0, 154, a4, 8);
  put(0, 182, &p5000, 2);
  put(0, 184, &p21, 2);
  const uint8_t alg[4] = {1, 2};
  // Only the first record gets ALG fields, so only its line has the alg part; the pair 1, 2 prints
  // as data(FTP).
  put(0, 166, &data, 8);
  put(0, 174, alg, 2);
  put(0, 176, &p21, 2);
  put(1, 89, udp6, 2);
  put(1, 91, &ipv6, 2);
  uint8_t a6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  put(1, 154, a6, 16);
  // The array can be reused for the destination because put has already copied the source.
  a6[15] = 2;
  put(1, 170, a6, 16);
  // IPv6 ports are at 234 and 236, not at 182 and 184 as for IPv4, so reading the wrong pair would
  // print zeros.
  put(1, 234, &p53, 2);
  put(1, 236, &p5000, 2);
  put(2, 89, odd, 2);

  // The capture has to exist before the reply is checked, since checking it is what prints the
  // lines.
  Printed printed;
  CLumoFWCmdGetConnectionStat cmd(nullptr, nullptr, 3, 0);
  cmd.checkCmdReply(reply.data(), unsigned(reply.size()));
  const std::string head = "2026-01-05T00:00:07Z 0x0000000000001234 af ";
  EXPECT_EQ(printed.text,
            head + "2  ethertype 0x0800 proto tcp   10.0.0.1:5000 -> 10.0.0.2:21  alg data(FTP) 21 beef 100 200 3 4\n" +
                head + "10 ethertype 0x86dd proto udp   fd00::1:53 -> fd00::2:5000  100 200 3 4\n" + head +
                "5  ethertype 0x0000 proto tcp   :0 -> :0  100 200 3 4\n");
}

}  // namespace
}  // namespace LumoFirewall
