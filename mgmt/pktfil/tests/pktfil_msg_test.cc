// The framework's messages as the library builds, reads, checks and logs
// them: built bytes against a golden picture, damaged and unusual TLVs, what
// each received type must carry, and the dump's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "mgmt/pktfil/msg_codec.h"

namespace pktfil {
namespace {

using Owned = std::unique_ptr<PktfilMsg, void (*)(PktfilMsg*)>;
Owned Own(PktfilMsg* m) { return Owned(m, PktfilFreeMsg); }

struct Tlv {
  uint32_t type;
  std::string value;
  int64_t declared = -1;  // the length word, when it lies about the value
};

// A message of `type` with the TLVs as given, its header's length true
// unless `length` says otherwise.
std::string Bytes(uint32_t type, const std::vector<Tlv>& tlvs, int64_t length = -1) {
  std::string body;
  for (const Tlv& t : tlvs) {
    const uint32_t len = t.declared < 0 ? uint32_t(t.value.size()) : uint32_t(t.declared);
    body.append(reinterpret_cast<const char*>(&t.type), 4);
    body.append(reinterpret_cast<const char*>(&len), 4);
    body += t.value;
  }
  const uint32_t total = length < 0 ? uint32_t(8 + body.size()) : uint32_t(length);
  std::string out(reinterpret_cast<const char*>(&type), 4);
  out.append(reinterpret_cast<const char*>(&total), 4);
  return out + body;
}

Owned Received(const std::string& bytes) {
  // The block holds what the header says, as the stream reader takes it.
  std::string whole = bytes;
  uint32_t total = 0;
  std::memcpy(&total, bytes.data() + 4, 4);
  whole.resize(std::max<size_t>(total, bytes.size()), '\0');
  std::memcpy(whole.data() + 4, &total, 4);
  PktfilMsg* m = MsgFromBytes({reinterpret_cast<const uint8_t*>(whole.data()), total});
  return Own(m);
}

std::string Z(size_t n) { return std::string(n, '\0'); }

TEST(PktfilMsgTest, BuiltMessagesMatchTheirPicture) {
  Owned m = Own(PktfilCreateMsg(nullptr, PKTFIL_G2K_CREATE_FILTER_REPLY, 3, PKFT_MSGID, 0u, PKFT_FILTERID, 0u,
                                PKFT_STATUS, 0u));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, PKTFIL_MSG_KIND);
  EXPECT_EQ(ozn::testing::ToHex(m->bytes, MsgLength(m.get()), " "),
            // type        length      MSGID       len 2       id
            "03 34 12 01 2a 00 00 00 02 cd ab 01 02 00 00 00 00 00 "
            // FILTERID    len 4       filter id
            "01 cd ab 01 04 00 00 00 00 00 00 00 "
            // STATUS      len 4       status
            "03 cd ab 01 04 00 00 00 00 00 00 00");
  EXPECT_EQ(Value(m.get(), PKFT_STATUS), m->bytes + 38) << "the value pointers are set";
  EXPECT_EQ(Value(m.get(), PKFT_DATA), nullptr);

  // A fixed size plus the caller's extra bytes.
  Owned echo = Own(PktfilCreateMsg(nullptr, PKTFIL_G2K_ECHO_REQUEST, 2, PKFT_MSGID, 0u, PKFT_DATA, 4u));
  ASSERT_NE(echo, nullptr);
  uint32_t len = 0;
  ASSERT_NE(Value(echo.get(), PKFT_DATA, &len), nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(MsgLength(echo.get()), 8u + 10 + 12);
  Owned reg = Own(PktfilCreateMsg(nullptr, PKTFIL_G2K_REGISTER_REQUEST, 1, PKFT_REGISTER_REQUEST, 0u));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(MsgLength(reg.get()), 8u + 8 + 269);

  EXPECT_EQ(PktfilCreateMsg(nullptr, PKTFIL_G2K_ECHO_REQUEST, 1, 0x01ABCD0Cu, 0u), nullptr) << "unknown TLV type";
  EXPECT_EQ(PktfilCreateMsg(nullptr, PKTFIL_G2K_ECHO_REQUEST, 2, PKFT_DATA, 0xfffffff0u, PKFT_DATA, 0x20u), nullptr)
      << "longer than a message can say";
  EXPECT_EQ(PktfilCreateMsg(nullptr, PKTFIL_G2K_ECHO_REQUEST, -1), nullptr);
}

TEST(PktfilMsgTest, TlvsAreWalkedToTheMessagesEnd) {
  const std::string id7("\x07\x00", 2), id9("\x09\x00", 2);
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
  } cases[] = {
      {"header alone", Bytes(PKTFIL_K2G_HELLO, {}), true},
      {"value one byte past the end", Bytes(PKTFIL_K2G_ECHO_REQUEST, {{PKFT_DATA, "abcd", 5}}, 8 + 8 + 4), false},
      {"TLV header cut short", Bytes(PKTFIL_K2G_ECHO_REQUEST, {{PKFT_MSGID, id7}}, 8 + 10 + 4) + std::string("\x04\xcd\xab\x01", 4),
       false},
      {"filter config one byte short", Bytes(PKTFIL_K2G_HELLO, {{PKFT_FILTER_CONFIG, Z(4235)}}), false},
      {"filter config longer", Bytes(PKTFIL_K2G_HELLO, {{PKFT_FILTER_CONFIG, Z(4300)}}), true},
      {"restore flag without its byte", Bytes(PKTFIL_K2G_HELLO, {{PKFT_STATE_RESTORE_REQUEST, ""}}), false},
      {"empty data", Bytes(PKTFIL_K2G_HELLO, {{PKFT_DATA, ""}}), true},
      {"unknown TLV skipped", Bytes(PKTFIL_K2G_HELLO, {{0x01ABCD0C, "x"}, {PKFT_MSGID, id7}}), true},
      {"second MSGID wins", Bytes(PKTFIL_K2G_HELLO, {{PKFT_MSGID, id7}, {PKFT_MSGID, id9}}), true},
  };
  for (const Case& c : cases) {
    Owned m = Received(c.bytes);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(ParseMsg(m.get()), c.parses) << c.what;
    if (!c.parses) {
      for (uint8_t* v : m->value) EXPECT_EQ(v, nullptr) << c.what;
    }
  }
  Owned twice = Received(cases[8].bytes);
  ASSERT_TRUE(ParseMsg(twice.get()));
  EXPECT_EQ(*Value(twice.get(), PKFT_MSGID), 9);
  Owned longer = Received(cases[4].bytes);
  ASSERT_TRUE(ParseMsg(longer.get()));
  uint32_t len = 0;
  Value(longer.get(), PKFT_FILTER_CONFIG, &len);
  EXPECT_EQ(len, 4300u);

  const std::string hello = Bytes(PKTFIL_K2G_HELLO, {});
  EXPECT_EQ(MsgFromBytes({reinterpret_cast<const uint8_t*>(hello.data()), 7}), nullptr);
  const std::string lying = Bytes(PKTFIL_K2G_HELLO, {}, 9);
  EXPECT_EQ(MsgFromBytes({reinterpret_cast<const uint8_t*>(lying.data()), lying.size()}), nullptr)
      << "a header's length that is not the block's";
}

TEST(PktfilMsgTest, AReceivedTypeMustCarryWhatItNeeds) {
  const std::string u32(4, '\0'), u16(2, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"destroyed without MSGID", Bytes(PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, {{PKFT_FILTERID, u32}}), true},
      {"ioctl reply without DATA", Bytes(PKTFIL_K2G_IOCTL_REPLY, {{PKFT_FILTERID, u32}, {PKFT_MSGID, u16}}), false},
      {"ioctl reply with empty DATA",
       Bytes(PKTFIL_K2G_IOCTL_REPLY, {{PKFT_FILTERID, u32}, {PKFT_MSGID, u16}, {PKFT_DATA, ""}}), true},
      {"register reply without its record",
       Bytes(PKTFIL_K2G_REGISTER_REPLY, {{PKFT_MSGID, u16}, {PKFT_STATUS, u32}}), false},
      {"register reply", Bytes(PKTFIL_K2G_REGISTER_REPLY, {{PKFT_MSGID, u16}, {PKFT_STATUS, u32}, {PKFT_REGISTER_REPLY, Z(28)}}),
       true},
      {"restore request without its flag",
       Bytes(PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, {{PKFT_FILTERID, u32}, {PKFT_MSGID, u16}, {PKFT_DATA, "s"}}),
       false},
      {"hello needs nothing", Bytes(PKTFIL_K2G_HELLO, {}), true},
      {"a type outside the table", Bytes(0x01567899, {}), true},
      {"a packet is not walked", Bytes(PKTFIL_K2G_PACKET, {{PKFT_DATA, "x", 99}}, 8 + 8 + 1), true},
      {"damaged", Bytes(PKTFIL_K2G_HELLO, {{PKFT_DATA, "x", 2}}, 8 + 8 + 1), false},
  };
  for (const Case& c : cases) {
    Owned m = Received(c.bytes);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(CheckMsg(m.get()), c.kept) << c.what;
  }
}

TEST(PktfilMsgTest, StatusTexts) {
  EXPECT_STREQ(Pktfil_StatusToString(PKTFIL_OK), "Success");
  EXPECT_STREQ(Pktfil_StatusToString(PKTFIL_PROTOCOL_ERROR), "Pktfil Protocol error");
  EXPECT_STREQ(Pktfil_StatusToString(PKTFIL_ERROR), "Error");
  EXPECT_STREQ(Pktfil_StatusToString(12), "Unknown error code");
  EXPECT_STREQ(PktfilErrorStr_PktHdr, "Internal error: failed to locate packet header.");
}

TEST(PktfilMsgTest, TheDumpShowsBytesAndTlvs) {
  Owned echo = Received(Bytes(PKTFIL_G2K_ECHO_REQUEST, {{PKFT_MSGID, std::string("\x07\x00", 2)}, {PKFT_DATA, "ping"}}));
  EXPECT_EQ(DumpMsg(echo.get(), 42, 5),
            "Msg PKTFIL_G2K_ECHO_REQUEST length=30 id=42 tsc=5\n"
            "000: 0a 34 12 01 1e 00 00 00 02 cd ab 01 02 00 00 00    .4..............\n"
            "010: 07 00 04 cd ab 01 04 00 00 00 70 69 6e 67          ..........ping  \n"
            "PKFT_MSGID @ 16/2\n"
            "PKFT_DATA @ 26/4\n"
            "msgId: 7\n"
            "\n");
  EXPECT_EQ(echo->value[PKFT_MSGID - PKFT_FIRST], nullptr) << "a dump sets nothing in what it shows";

  Owned big = Received(Bytes(PKTFIL_K2G_IOCTL_REQUEST, {{PKFT_DATA, std::string(1992 - 8, 'd')}}));
  const std::string text = DumpMsg(big.get(), 0, 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 64 + 1 + 1) << "1024 bytes shown";
  EXPECT_NE(text.find("\n3f0: "), std::string::npos);
  EXPECT_EQ(text.find("\n400: "), std::string::npos);

  Owned damaged = Received(Bytes(0x01567899, {{PKFT_DATA, "x", 2}}, 8 + 8 + 1));
  const std::string bad = DumpMsg(damaged.get(), 0, 0);
  EXPECT_EQ(bad.rfind("Msg unknown(0x01567899) length=17", 0), 0u) << bad;
  EXPECT_NE(bad.find("failed to parse message\n"), std::string::npos);
  Owned packet = Received(Bytes(PKTFIL_K2G_PACKET, {}, 34));
  EXPECT_EQ(DumpMsg(packet.get(), 0, 0).find("failed"), std::string::npos) << "a packet is not walked";
}

}  // namespace
}  // namespace pktfil
