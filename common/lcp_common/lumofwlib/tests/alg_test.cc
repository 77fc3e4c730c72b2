// Gateway queries: the bodies the module receives, the records copied back
// within the caller's room, refusals, and the printed counts.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/alg_api.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// The module's answer: the record size with a count of 0, else `returned`
// records (which may exceed the room the caller offered).
void Answer(uint8_t* body, uint32_t length, uint32_t record, uint32_t total, uint32_t returned) {
  uint32_t head[2];
  std::memcpy(head, body, sizeof head);
  // A count of 0 in the request asks for the record size and the total; a nonzero count asks for
  // the records.
  if (head[1] == 0) {
    head[0] = record;
    head[1] = total;
  } else {
    head[1] = returned;
    // Filling stops at the end of the body even when returned is larger. Record i is filled with
    // 0x10 + i, so algs[1].kind is later 0x11.
    for (uint32_t i = 0; i < returned && 8 + (i + 1) * record <= length; ++i) {
      std::memset(body + 8 + i * record, int(0x10 + i), record);
    }
  }
  std::memcpy(body, head, sizeof head);
}

TEST(FwAlgApi, CountThenFetchWithinTheRoomOffered) {
  FwPeer peer;
  // The lambda captures this by reference, so raising it later changes what the peer answers.
  uint32_t returned = 2;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    Answer(body, length, command == 47 ? 6 : 40, 3, returned);
  };
  Printed printed;
  uint32_t size = 0, count = 0;
  ASSERT_EQ(FW_GetAlgCount(peer.handle, nullptr, nullptr, &size, &count), 0u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(count, 3u);
  std::vector<FWAlg_> algs(2);
  count = 2;
  ASSERT_EQ(FW_GetAlgs(peer.handle, nullptr, nullptr, 12, &count, algs.data()), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(algs[1].kind, 0x11);
  // Entries came between the two steps: the module returns more than asked.
  returned = 3;
  std::vector<FWAlgPort_> ports(3);
  // The library is offered room for two records of 40 bytes, 80 in all; the third stays 0xee
  // unless the copy follows the peer's count of 3.
  std::memset(ports.data(), 0xee, ports.size() * sizeof ports[0]);
  count = 2;
  ASSERT_EQ(FW_GetAlgPorts(peer.handle, nullptr, nullptr, 80, &count, ports.data()), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ports[2].kind, 0xee) << "nothing written past the room";
  ASSERT_EQ(FW_GetAlgPortCount(peer.handle, nullptr, nullptr, &size, &count), 0u);
  EXPECT_EQ(size, 40u);
  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, std::vector<uint8_t>(8, 0));
  ASSERT_EQ(sent[1].body.size(), 8u + 12u);
  EXPECT_EQ(std::vector<uint8_t>(sent[1].body.begin(), sent[1].body.begin() + 8),
            (std::vector<uint8_t>{12, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(sent[2].number, 48);
  // The printed counts are the module's: the port fetch prints 3 though the caller got 2 back.
  EXPECT_EQ(printed.text, "alg count : 3\nalg count : 2\nalg port count : 3\nalg port count : 3\n");
}

TEST(FwAlgApi, RefusalsLeaveTheCallersValues) {
  FwPeer peer;
  uint32_t size = 9, count = 4;
  // The calls run while this table is built, so got already holds each status when the loop
  // compares it.
  struct {
    const char* name;
    FWStatus_t got, want;
  } const refused[] = {
      {"no handle", FW_GetAlgCount(nullptr, nullptr, nullptr, &size, &count), 2},
      {"no record size", FW_GetAlgPortCount(peer.handle, nullptr, nullptr, nullptr, &count), 3},
      {"no count", FW_GetAlgs(peer.handle, nullptr, nullptr, 12, nullptr, nullptr), 3},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_TRUE(peer.commands().empty());
  peer.script = {3};  // a size that is not count x record
  std::vector<FWAlg_> algs(2);
  EXPECT_EQ(FW_GetAlgs(peer.handle, nullptr, nullptr, 13, &count, algs.data()), 3u);
  EXPECT_EQ(count, 4u);
}

TEST(FwAlgRecords, ReadAsTheModuleWritesThem) {
  // The port is bytes 2 and 3 in network order, 00 15 in hex, so it equals htons(21) on any host.
  const uint8_t raw[6] = {1, 2, 0, 21, 1, 2};
  FWAlg_ a;
  std::memcpy(&a, raw, sizeof a);
  EXPECT_STREQ(AlgKindName(a.kind), "FTP");
  EXPECT_EQ(a.af, 2);
  EXPECT_EQ(a.port, htons(21));
  FWAlgPort_ p{};
  // 0x0A is 1010 in binary: shifted right by two it gives 2, and bit 1 is set.
  p.bits = 0x0A;
  EXPECT_EQ(p.bits >> 2, 2) << "IPv4";
  EXPECT_TRUE(p.bits & 2) << "active";
  const char* names[] = {"??", "FTP", "ORACLE", "SUNRPC", "DCERPC", "TFTP", "??"};
  for (unsigned k = 0; k < 7; ++k) EXPECT_STREQ(AlgKindName(k), names[k]);
}

}  // namespace
}  // namespace LumoFirewall
