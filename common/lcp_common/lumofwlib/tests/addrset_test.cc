// Address-set commands and their C functions against the module's side of
// the caller-function channel: bodies as sent, replies copied out bounded.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::Put;

template <class T>
T Get(const std::vector<uint8_t>& b, size_t at) {
  // memcpy is used because fields sit at unaligned offsets such as 46 and 50; the caller has to
  // keep at + sizeof(T) within the vector.
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

FWAddress_ Record(CLumoFWAddress&& a) {
  FWAddress_ r{};
  unsigned written = 0;
  EXPECT_TRUE(a.toMessage(&r, sizeof r, &written));
  return r;
}

FWAddrSetID_t Name(const char* n) { return AddrSetName(n); }

TEST(FwAddrSetCmds, CreateBodies) {
  struct Case {
    std::vector<FWAddress_> records;
    unsigned kind;
    // An IPv6 record among the members adds bit 0x08: the IPv4-only set sends 0x03, the mixed one
    // 0x0B.
    uint8_t flags;
  } cases[] = {
      {{}, 1, 0x03},
      {{Record(CLumoFWAddressIPv4("10.0.0.1", false))}, 1, 0x03},
      {{Record(CLumoFWAddressIPv4("10.0.0.1", false)), Record(CLumoFWAddressIPv6("::1", false))}, 1, 0x0B},
  };
  for (const Case& c : cases) {
    FwPeer peer;
    FWAddress_ none{};
    // An empty set still gets a pointer to a zeroed record, with a count of 0, and must be sent
    // with no record bytes.
    EXPECT_EQ(FW_CreateAddrSet(peer.handle, nullptr, nullptr, c.kind, unsigned(c.records.size()),
                               c.records.empty() ? &none : c.records.data(), Name("web")),
              0u);
    const auto cmds = peer.commands();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].number, 13);
    const std::vector<uint8_t>& b = cmds[0].body;
    // The body has 94 fixed bytes and 144 per record, so two records make 382. After the name the
    // test reads the record count at 46, the kind at 50, the size of the records in bytes at 54
    // and the flags at 58; the records follow from 94.
    ASSERT_EQ(b.size(), 94 + 144 * c.records.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "web");
    EXPECT_EQ(Get<uint32_t>(b, 46), c.records.size());
    EXPECT_EQ(Get<uint32_t>(b, 50), 1u);
    EXPECT_EQ(Get<uint32_t>(b, 54), 144 * c.records.size());
    EXPECT_EQ(b[58], c.flags);
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(std::memcmp(b.data() + 94 + 144 * i, &c.records[i], 144), 0);
    }
  }
  EXPECT_NO_THROW(CLumoFWCmdCreateAddrSet(nullptr, std::string(37, 'a').c_str(), 1));
  EXPECT_THROW(CLumoFWCmdCreateAddrSet(nullptr, std::string(38, 'a').c_str(), 1), CIDTooLongException);
}

TEST(FwAddrSetCmds, QueryBodiesAndChecks) {
  marrow_port_ port{};
  std::strcpy(port.identifier, "f1");
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  CLumoFWCmdGetAddrSetList list(&port, 0, 0, 0);
  EXPECT_EQ(list.getMsgSize(), 16u);
  EXPECT_EQ(list.getType(), 44);
  EXPECT_EQ(list.toString(), "describe list of addrset  of filter f1");
  EXPECT_EQ(CLumoFWCmdGetAddressOfAddrSet(nullptr, Name("s"), 2, 5).toString(),
            "describe address of addrset s from 5");
  // The message reserves room for the reply, so its size grows with the number asked for. For two
  // entries these queries add 2 x 144, 2 x 145, 2 x 80 and 2 x 130 bytes to fixed parts of 70, 54,
  // 58 and 16.
  EXPECT_EQ(CLumoFWCmdGetAddressOfAddrSet(nullptr, Name("s"), 2, 0).getMsgSize(), 70u + 288);
  EXPECT_EQ(CLumoFWCmdGetAddrValidOfAddrSet(nullptr, Name("s"), 2, 0).getMsgSize(), 54u + 290);
  EXPECT_EQ(CLumoFWCmdGetAddressStatOfAddrSet(nullptr, Name("s"), 2, 0, 0).getMsgSize(), 58u + 160);
  EXPECT_EQ(CLumoFWCmdGetAddrSetStatList(nullptr, 1, 2, 0).getMsgSize(), 16u + 260);
  for (FWAddrSetType_t bad : {6u, 15u}) {
    EXPECT_THROW(CLumoFWCmdGetAddrSetCount(nullptr, bad), CInvalidAddrSetTypeException);
    EXPECT_THROW(CLumoFWCmdGetAddrSetList(nullptr, bad, 1, 0), CInvalidAddrSetTypeException);
    EXPECT_THROW(CLumoFWCmdGetAddrSetStatList(nullptr, bad, 1, 0), CInvalidAddrSetTypeException);
  }
  try {
    // 2^25 records of 144 bytes need 4831838208 bytes, more than the 4294967295 a 32-bit length
    // can hold. The constructor has to refuse, since a wrapped size would make the buffer too
    // small for the count.
    CLumoFWCmdGetAddressOfAddrSet huge(nullptr, Name("s"), 1u << 25, 0);
    ADD_FAILURE() << "built a query past 32 bits";
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 17u);
    EXPECT_NE(std::string(e.what()).find("invalid number of addresses"), std::string::npos);
  }
}

// The module answers with more entries than were asked for: only what the
// caller has room for is copied (the sanitizer watches the arrays).
TEST(FwAddrSetApi, ListRepliesAreBoundedByTheRequest) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t length) {
    // The peer claims 1000 names but writes only the 38-byte entries that fit in the body it was
    // given, so what is under test is how the library treats the count.
    if (command == 21) {
      Put<uint32_t>(body + 12, 1000);
      for (uint32_t at = 16, i = 0; at + 38 <= length; at += 38, ++i) snprintf(reinterpret_cast<char*>(body + at), 38, "set-%u", i);
    } else if (command == 17) {
      // With the largest 32-bit count, a copy loop bounded by the reply alone would run far past
      // the caller's two records.
      Put<uint32_t>(body + 50, 0xFFFFFFFF);
      Put<uint64_t>(body + 62, 77);
      FWAddress_ r = Record(CLumoFWAddressIPv4("10.0.0.7", false));
      for (uint32_t at = 70; at + 144 <= length; at += 144) std::memcpy(body + at, &r, 144);
    }
  };
  std::vector<FWAddrSetID_t> names(3);
  uint32_t returned = 0;
  ASSERT_EQ(FW_GetAddrSetList(peer.handle, nullptr, nullptr, 1, 3, 0, names.data(), &returned), 0u);
  // The count handed back is the number copied, limited to the 3 asked for, not the peer's 1000.
  EXPECT_EQ(returned, 3u);
  EXPECT_STREQ(names[2].name, "set-2");
  std::vector<FWAddress_> records(2);
  ASSERT_EQ(FW_GetAddressOfAddrSet(peer.handle, nullptr, nullptr, 2, 0, 0, Name("s"), records.data(), &returned),
            0u);
  EXPECT_EQ(returned, 2u);
  char text[64];
  ASSERT_EQ(FW_GetAddressString(records.data(), 2, text, sizeof text), 0u);
  EXPECT_STREQ(text, "ip 10.0.0.7ip 10.0.0.7");
}

TEST(FwAddrSetApi, ArgumentsAndModuleStatuses) {
  FwPeer peer;
  uint32_t word = 42, a = 1, b = 2;
  FWAddrSetID_t names[1];
  FWAddress_ records[1];
  struct Case {
    const char* what;
    // Captureless lambdas convert to this one function pointer type, so a single loop can drive
    // calls with different signatures. The address of word is the result pointer where a row uses
    // one, and word must still be 42 after each refusal.
    FWStatus_t (*call)(fwlibhandle_*, uint32_t*, FWAddrSetID_t*, FWAddress_*);
    FWStatus_t status;
  } cases[] = {
      {"null handle", [](fwlibhandle_*, uint32_t* w, FWAddrSetID_t*, FWAddress_*) {
         return FW_DestroyAddrSet(nullptr, nullptr, nullptr, w, AddrSetName("s")); }, 2},
      {"null result", [](fwlibhandle_* h, uint32_t*, FWAddrSetID_t*, FWAddress_*) {
         return FW_DestroyAddrSet(h, nullptr, nullptr, nullptr, AddrSetName("s")); }, 3},
      {"count 0", [](fwlibhandle_* h, uint32_t* w, FWAddrSetID_t* n, FWAddress_*) {
         return FW_GetAddrSetList(h, nullptr, nullptr, 1, 0, 0, n, w); }, 3},
      {"option", [](fwlibhandle_* h, uint32_t* w, FWAddrSetID_t*, FWAddress_* r) {
         return FW_GetAddressOfAddrSet(h, nullptr, nullptr, 1, 0, 1, AddrSetName("s"), r, w); }, 5},
      {"bad set type", [](fwlibhandle_* h, uint32_t* w, FWAddrSetID_t*, FWAddress_*) {
         return FW_GetAddrSetCount(h, nullptr, nullptr, 6, w); }, 34},
      {"mac kind, ip record", [](fwlibhandle_* h, uint32_t*, FWAddrSetID_t*, FWAddress_*) {
         FWAddress_ r = Record(CLumoFWAddressIPv4("10.0.0.1", false));
         return FW_CreateAddrSet(h, nullptr, nullptr, 2, 1, &r, AddrSetName("m")); }, 33},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(peer.handle, &word, names, records), c.status) << c.what;
    EXPECT_EQ(word, 42u) << c.what;
  }
  EXPECT_EQ(FW_GetAddrSetTypeAndSize(peer.handle, nullptr, nullptr, nullptr, &a, &b, Name("s")), 3u);
  // None of the calls above got as far as the module: arguments, set types and record kinds are
  // checked before a message is sent.
  EXPECT_TRUE(peer.messages.empty());

  // A module refusal reaches the caller and leaves the out-value alone.
  peer.script = {29};
  EXPECT_EQ(FW_DestroyAddrSet(peer.handle, nullptr, nullptr, &word, Name("s")), 29u);
  EXPECT_EQ(word, 42u);
}

TEST(FwAddrSetApi, ScalarReplies) {
  FwPeer peer;
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t) {
    switch (command) {
      case 14: Put<uint32_t>(body + 38, 7); break;
      // The count comes before the type in this body: 3 at offset 38 and 1 at 42, so the caller
      // gets type 1 and count 3.
      case 15: Put<uint32_t>(body + 38, 3); Put<uint32_t>(body + 42, 1); Put<uint32_t>(body + 46, 432); break;
      case 16: Put<uint32_t>(body + 38, 3); Put<uint64_t>(body + 42, 100); Put<uint64_t>(body + 50, 9); break;
      case 20: Put<uint32_t>(body + 4, 12); break;
      case 45: body[0] = 0x03; break;
      case 46: Put<uint32_t>(body + 186, 5); Put<uint32_t>(body + 190, 6); break;
    }
  };
  uint32_t result = 0, type = 0, count = 0, size = 0, enabled = 9;
  ASSERT_EQ(FW_DestroyAddrSet(peer.handle, nullptr, nullptr, &result, Name("s")), 0u);
  EXPECT_EQ(result, 7u);
  ASSERT_EQ(FW_GetAddrSetTypeAndSize(peer.handle, nullptr, nullptr, &type, &count, &size, Name("s")), 0u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(size, 432u);
  FWAddrSetInfo info{};
  ASSERT_EQ(FW_GetAddrSetInfo(peer.handle, nullptr, nullptr, &info, Name("s")), 0u);
  EXPECT_EQ(info.generation, 9u);
  ASSERT_EQ(FW_GetAddrSetCount(peer.handle, nullptr, nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 12u);
  ASSERT_EQ(FW_GetSharedAddrSet(peer.handle, nullptr, nullptr, &enabled), 0u);
  // The peer's byte was 0x03, so the caller gets a flag of 1 rather than the raw byte. In the
  // other direction 7 is sent as 1 below.
  EXPECT_EQ(enabled, 1u);
  ASSERT_EQ(FW_ConfigSharedAddrSet(peer.handle, nullptr, nullptr, 7), 0u);
  EXPECT_EQ(peer.commands().back().body[0], 1);
  FWAddrSetCfg_ cfg{};
  cfg.operation = 5;
  cfg.family = 1;
  inet_pton(AF_INET, "10.0.0.1", cfg.address);
  // cfg is both input and output: its operation, family and address go into the body, and the
  // peer's words at 186 and 190 come back as result1 and result2.
  ASSERT_EQ(FW_SetAddrSetCfg(peer.handle, nullptr, nullptr, &cfg), 0u);
  EXPECT_EQ(cfg.result1, 5u);
  EXPECT_EQ(cfg.result2, 6u);
  const std::vector<uint8_t> sent = peer.commands().back().body;
  ASSERT_EQ(sent.size(), 194u);
  EXPECT_EQ(Get<uint32_t>(sent, 0), 5u);
  EXPECT_EQ(Get<uint16_t>(sent, 42), 1u);
  // inet_pton stores network order, so the body holds 0a 00 00 01 as written, unlike the integer
  // fields before it.
  EXPECT_EQ(ozn::testing::ToHex(sent.data() + 46, 4), "0a000001");
}

TEST(FwAddrSetApi, AddressTexts) {
  FWAddress_ two[2] = {Record(CLumoFWAddressIPv4("10.0.0.1", false)), Record(CLumoFWAddressIPv4("10.0.0.2", false))};
  char text[64];
  ASSERT_EQ(FW_GetAddressString(two, 2, text, sizeof text), 0u);
  EXPECT_STREQ(text, "ip 10.0.0.1ip 10.0.0.2");
  char tight[11];
  EXPECT_EQ(FW_GetAddressString(two, 1, tight, sizeof tight), 8u);
  EXPECT_EQ(FW_GetAddressString(two, 0, text, sizeof text), 3u);
  FWAddress_ unknown{};
  // Record type 8 is one the address factory refuses, and the caller sees that as status 33.
  unknown.type = 8;
  EXPECT_EQ(FW_GetAddressString(&unknown, 1, text, sizeof text), 33u);
}

}  // namespace
}  // namespace LumoFirewall
