// Domain-name address queries: bodies as the module receives them, the
// reply fields copied into the caller's records and no further, what is
// printed, and the refusals that send nothing.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/fqdn_api.h"
#include "lumofw/fqdn_cmds.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Printed;

// Only the address bytes are filled; type stays 0 unless the caller sets it. A bad text is
// reported by EXPECT, since ASSERT cannot be used in a function that returns a value.
FWAddress_ Key(int af, const char* text) {
  FWAddress_ k{};
  EXPECT_EQ(inet_pton(af, text, k.u.raw), 1) << text;
  return k;
}

// Copies instead of casting because fields sit at odd offsets such as 1235. The caller must make
// sure that at plus the size of T lies within the body, as nothing is checked here.
template <class T>
T Read(const std::vector<uint8_t>& body, size_t at) {
  T v{};
  std::memcpy(&v, body.data() + at, sizeof v);
  return v;
}

TEST(FwFqdnApi, RequestBodies) {
  FwPeer peer;
  uint32_t word = 0, a = 0, b = 0;
  FWFqdnEntry_ entry;
  ASSERT_EQ(FW_DeleteFqdnTree(peer.handle, nullptr, nullptr, &word), 0u);
  ASSERT_EQ(FW_GetFqdnCount(peer.handle, nullptr, nullptr, &a, &b), 0u);
  // The three entry requests differ in the family argument, 2, 0 and 28, which must show up
  // unchanged in byte 144 of each body.
  ASSERT_EQ(FW_GetFqdnEntriesV4(peer.handle, nullptr, nullptr, sizeof entry, 2, &entry, Key(AF_INET, "10.0.0.9")), 0u);
  ASSERT_EQ(FW_GetFqdnEntriesV4(peer.handle, nullptr, nullptr, sizeof entry, 0, &entry, Key(AF_INET, "10.0.0.1")), 0u);
  ASSERT_EQ(FW_GetFqdnEntriesV6(peer.handle, nullptr, nullptr, sizeof entry, 28, &entry, Key(AF_INET6, "2001:db8::7")),
            0u);
  std::vector<char> texts(2 * FW_FQDN_VALUE_TEXT);
  FWAddress_ v4 = Key(AF_INET, "10.0.0.9");
  // A nonzero type makes the later comparison of the whole address record cover more than the IP
  // bytes.
  v4.type = 1;
  ASSERT_EQ(FW_GetUuid(peer.handle, nullptr, nullptr, 2, 2, unsigned(texts.size()), v4, texts.data(), &word), 0u);

  const auto sent = peer.commands();
  ASSERT_EQ(sent.size(), 6u);
  // Both address families share command 72, so the six calls use only four command numbers.
  const std::vector<uint16_t> numbers = {70, 71, 72, 72, 72, 73};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].number, numbers[i]) << i;
  // The delete and count requests carry no arguments: their zeroed words are room for the module's
  // answer.
  EXPECT_EQ(sent[0].body, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(sent[1].body, std::vector<uint8_t>(8, 0));
  // An entry request: zero but for the IP bytes at 4 and the family at 144.
  struct Want {
    size_t i;
    const char* ip;
    // The length is given apart because the address bytes contain zeros, which would end a C
    // string early.
    size_t ipLength;
    uint8_t family;
  } const wants[] = {{2, "\x0a\x00\x00\x09", 4, 2}, {3, "\x0a\x00\x00\x01", 4, 0},
                     {4, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16, 28}};
  for (const Want& w : wants) {
    std::vector<uint8_t> expect(175, 0);
    std::memcpy(expect.data() + 4, w.ip, w.ipLength);
    expect[144] = w.family;
    EXPECT_EQ(sent[w.i].body, expect) << w.i;
  }
  const auto& values = sent[5].body;
  // One record of 1239 bytes is sent for each value asked for. The request itself sits in the
  // first: address at 0, family at 144, number of values at 1235.
  ASSERT_EQ(values.size(), 2u * 1239);
  EXPECT_EQ(std::memcmp(values.data(), &v4, sizeof v4), 0) << "the whole address record";
  EXPECT_EQ(values[144], 2);
  EXPECT_EQ(Read<uint32_t>(values, 1235), 2u);
  EXPECT_EQ(std::vector<uint8_t>(values.begin() + 1239, values.end()), std::vector<uint8_t>(1239, 0))
      << "no record holds what the buffer held before";

  // With zero values asked there is no first record to hold the request, so writing fails although
  // the buffer has room for one.
  CLumoFWCmdGetUuid none(nullptr, v4, 2, 0);
  uint8_t room[1239];
  EXPECT_FALSE(none.writeCmdBody(room, sizeof room, nullptr, 0)) << "no record to carry the request";
  EXPECT_EQ(CLumoFWCmdGetFqdnEntries(nullptr, in_addr{}, 2).toString(), "describe dst filtering");
  EXPECT_EQ(CLumoFWCmdDeleteFqdnTree(nullptr).toString(), "describe delete fqdn ");
}

// The walk as a caller does it: each reply's address and family are the
// next key; values are copied only when the module holds the number asked.
TEST(FwFqdnApi, RepliesFillTheCallersRecords) {
  FwPeer peer;
  uint32_t held = 2;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    // The length checks keep the hook inside the body it was given.
    if (command == 71 && length >= 8) {
      const uint32_t counts[2] = {1, 2};
      std::memcpy(body, counts, sizeof counts);
    } else if (command == 72 && length >= 175) {
      // The body is read first and written back whole, so the address bytes of the request survive
      // and only the fields set here change.
      fw_fqdn_entry_body_ r;
      std::memcpy(&r, body, sizeof r);
      r.address.type = 1;
      r.family = 2;
      r.startTime = 1000;
      // The times agree with the ttl: 1000 + 160 = 1160.
      r.furtherTime = 1160;
      r.ttl = 160;
      r.ttlInfinite = 0;
      r.active = 1;
      r.flows = 3;
      r.valueCount = 2;
      std::memcpy(body, &r, sizeof r);
    } else if (command == 73) {
      // Writes only the texts that fit. With three held and one asked for, the body is 1239 bytes
      // and the loop stops after the first, yet the count written below still says three.
      for (uint32_t i = 0; i < held && (i + 1) * 1239 <= length; ++i) {
        std::string text = "site" + std::to_string(i) + ".example";
        std::memcpy(body + i * 1239 + 145, text.c_str(), text.size() + 1);
      }
      std::memcpy(body + 1235, &held, 4);
    }
  };
  uint32_t fqdns = 0, values = 0;
  ASSERT_EQ(FW_GetFqdnCount(peer.handle, nullptr, nullptr, &fqdns, &values), 0u);
  EXPECT_EQ(fqdns, 1u);
  EXPECT_EQ(values, 2u);

  FWFqdnEntry_ entry;
  // A filler other than zero shows which bytes of the caller's record the call writes.
  std::memset(&entry, 0xee, sizeof entry);
  ASSERT_EQ(FW_GetFqdnEntriesV4(peer.handle, nullptr, nullptr, sizeof entry, 0, &entry, FWAddress_{}), 0u);
  EXPECT_EQ(entry.address.type, 1);
  EXPECT_EQ(entry.family, 2);
  EXPECT_EQ(entry.valueCount, 2u);
  EXPECT_EQ(entry.startTime, 1000u);
  EXPECT_EQ(entry.furtherTime, 1160u);
  EXPECT_EQ(entry.ttl, 160u);
  EXPECT_EQ(entry.ttlInfinite, 0);
  EXPECT_EQ(entry.active, 1);
  EXPECT_EQ(entry.flows, 3u);
  const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
  // These offsets belong to no field copied from the reply, so the filler must survive there.
  // Copying the fields as one block would overwrite it.
  for (size_t at : {145, 146, 147, 174, 175, 180, 181, 182, 183}) EXPECT_EQ(raw[at], 0xee) << at;

  std::vector<char> texts(2 * FW_FQDN_VALUE_TEXT, 'x');
  uint32_t got = 0;
  // The family and address come from the entry just received, which is how a caller moves from an
  // entry to its values.
  ASSERT_EQ(FW_GetUuid(peer.handle, nullptr, nullptr, entry.family, 2, unsigned(texts.size()), entry.address,
                       texts.data(), &got),
            0u);
  EXPECT_EQ(got, 2u);
  EXPECT_STREQ(texts.data(), "site0.example");
  EXPECT_STREQ(texts.data() + FW_FQDN_VALUE_TEXT, "site1.example");

  // The module holds three now: nothing copied, the number told.
  held = 3;
  std::vector<char> one(FW_FQDN_VALUE_TEXT, 'x');
  // The status is 0 even though no text is copied, so a caller has to compare the returned number
  // with the number it asked for before reading the buffer.
  ASSERT_EQ(FW_GetUuid(peer.handle, nullptr, nullptr, 2, 1, unsigned(one.size()), entry.address, one.data(), &got), 0u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(one, std::vector<char>(FW_FQDN_VALUE_TEXT, 'x'));

  // The printers, through the hook.
  Printed printed;
  std::vector<uint8_t> reply(175, 0);
  // The value count is the last field of the 175-byte body, and this is its low byte; it is
  // printed as the domain count.
  reply[171] = 4;
  CLumoFWCmdGetFqdnEntries(nullptr, in_addr{}, 0).checkCmdReply(reply.data(), unsigned(reply.size()));
  const uint32_t counts[2] = {5, 6};
  CLumoFWCmdGetFqdnCount(nullptr).checkCmdReply(counts, sizeof counts);
  // Only the first word counts for a delete reply, so the 5 is printed as the return code and the
  // 6 is ignored.
  CLumoFWCmdDeleteFqdnTree(nullptr).checkCmdReply(counts, sizeof counts);
  // A missing reply must be printed as empty and not read.
  CLumoFWCmdGetUuid(nullptr, FWAddress_{}, 2, 1).checkCmdReply(nullptr, 0);
  EXPECT_EQ(printed.text, "domain count : 4\nfqdn count : 5 uuid count 6\nfqdn tree deleted return code 5\nuuid : EMPTY\n");
}

// Bad arguments send nothing; the module's statuses come back unchanged
// and copy nothing.
TEST(FwFqdnApi, RefusalsAndModuleStatuses) {
  FwPeer peer;
  uint32_t word = 7, other = 7;
  FWFqdnEntry_ entry{};
  std::vector<char> texts(FW_FQDN_VALUE_TEXT);
  const unsigned size = unsigned(texts.size());
  // The calls run while this table is being built, so the check for an empty command list after
  // the loop covers them all. A missing handle gives 2 and a bad argument 3, including two values
  // asked for with room for one.
  struct {
    const char* name;
    FWStatus_t got, want;
  } const refused[] = {
      {"no handle", FW_DeleteFqdnTree(nullptr, nullptr, nullptr, &word), 2},
      {"no result", FW_DeleteFqdnTree(peer.handle, nullptr, nullptr, nullptr), 3},
      {"no count", FW_GetFqdnCount(peer.handle, nullptr, nullptr, &word, nullptr), 3},
      {"no entry", FW_GetFqdnEntriesV4(peer.handle, nullptr, nullptr, sizeof entry, 0, nullptr, FWAddress_{}), 3},
      {"no entry size", FW_GetFqdnEntriesV6(peer.handle, nullptr, nullptr, 0, 0, &entry, FWAddress_{}), 3},
      {"entry too small", FW_GetFqdnEntriesV4(peer.handle, nullptr, nullptr, 183, 0, &entry, FWAddress_{}), 3},
      {"no records", FW_GetUuid(peer.handle, nullptr, nullptr, 2, 1, size, FWAddress_{}, nullptr, &word), 3},
      {"no room", FW_GetUuid(peer.handle, nullptr, nullptr, 2, 1, 0, FWAddress_{}, texts.data(), &word), 3},
      {"room for fewer", FW_GetUuid(peer.handle, nullptr, nullptr, 2, 2, size, FWAddress_{}, texts.data(), &word), 3},
      {"no handle for values", FW_GetUuid(nullptr, nullptr, nullptr, 2, 1, size, FWAddress_{}, texts.data(), &word), 2},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want) << r.name;
  EXPECT_TRUE(peer.commands().empty());

  // Fills the whole reply, so a result copied despite a failing status would read 0x11111111 and
  // not 7.
  peer.reply = [](uint16_t, uint8_t* body, uint32_t length) { std::memset(body, 0x11, length); };
  // The peer takes one status per message: the count call gets 8 and the delete call 3.
  peer.script = {8, 3};
  EXPECT_EQ(FW_GetFqdnCount(peer.handle, nullptr, nullptr, &word, &other), 8u);
  EXPECT_EQ(FW_DeleteFqdnTree(peer.handle, nullptr, nullptr, &word), 3u);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(other, 7u);
}

}  // namespace
}  // namespace LumoFirewall
