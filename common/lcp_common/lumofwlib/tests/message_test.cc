// The message header, command header and port layouts, the message buffer
// and the port text forms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "lumofw/exceptions.h"
#include "lumofw/marrow_port.h"
#include "lumofw/msgbuf.h"

namespace LumoFirewall {
namespace {

using ozn::testing::ToHex;

// These structs are laid over raw message bytes, so a change of size or padding must fail the
// build. The port's 100 bytes are 64 of identifier, 32 of agent and a 4-byte index and type.
static_assert(sizeof(lumo_msg_hdr_) == 20 && sizeof(lumo_cmd_hdr_) == 12 && sizeof(marrow_port_) == 100);
static_assert(offsetof(lumo_msg_hdr_, bodyLength) == 4 && offsetof(lumo_msg_hdr_, sequence) == 8 &&
              offsetof(lumo_msg_hdr_, major) == 12 && offsetof(lumo_msg_hdr_, type) == 14 &&
              offsetof(lumo_msg_hdr_, category) == 15 && offsetof(lumo_msg_hdr_, count) == 16);
static_assert(offsetof(lumo_cmd_hdr_, command) == 4 && offsetof(lumo_cmd_hdr_, status) == 8);
static_assert(offsetof(marrow_port_, agent) == 64 && offsetof(marrow_port_, indexAndType) == 96);
static_assert(sizeof(lumo_ioctl_fw_data_) == LUMO_IOCTL_FW_DATA_SIZE);

// Takes a body from the buffer object and releases it at scope end, so the buffer object must
// outlive it. Don't copy one: both copies would release the same body. A failed getBuffer only
// records a test failure and leaves body null, which the destructor allows for but header() does
// not.
struct Message {
  CLumoFWSimpleMsgBuf& buf;
  void* body = nullptr;
  explicit Message(CLumoFWSimpleMsgBuf& b, unsigned size) : buf(b) { EXPECT_TRUE(buf.getBuffer(&body, size)); }
  ~Message() {
    if (body) buf.releaseBuffer(body);
  }
  lumo_msg_hdr_* header() { return HeaderOf(body); }
};

TEST(FwMessage, HeaderOfAOneCommandMessage) {
  CLumoFWSimpleMsgBuf buf;
  // Two messages are taken so that the one examined has sequence 1, which a field that was merely
  // zeroed could not show.
  Message first(buf, 16), second(buf, 16);
  // The leading 4 equals the number of payload bytes behind the 12-byte command header, which
  // makes the 16 bytes given to addCommand.
  lumo_cmd_hdr_ cmd{4, 37, 0, 0};
  std::memcpy(second.body, &cmd, sizeof cmd);
  std::memcpy(static_cast<uint8_t*>(second.body) + 12, "\x01\x02\x03\x04", 4);
  ASSERT_TRUE(buf.addCommand(second.body, 16));
  void* message = nullptr;
  unsigned length = 0;
  // The message starts at the header in front of the body, hence 20 + 16 = 36 bytes.
  ASSERT_TRUE(buf.getMessage(second.body, 16, &message, &length));
  EXPECT_EQ(length, 36u);
  // In the first row, 10 00 00 00 is the body length of 16, the next word is sequence 1 and the
  // last is a count of one command. Multi-byte fields are stored low byte first.
  EXPECT_EQ(ToHex(static_cast<const uint8_t*>(message), length, " "),
            "4c 55 4d 4f 10 00 00 00 01 00 00 00 01 01 00 01 01 00 00 00 "
            "04 00 00 00 25 00 00 00 00 00 00 00 01 02 03 04");
  EXPECT_EQ(first.header()->sequence, 0u);
  ASSERT_TRUE(buf.resetBuffer(second.body));
  EXPECT_EQ(second.header()->count, 0);
  EXPECT_EQ(second.header()->bodyLength, 0u);
  // A reset drops the commands but keeps the message's number.
  EXPECT_EQ(second.header()->sequence, 1u);
}

TEST(FwMessage, ValidationRefusesForeignHeaders) {
  CLumoFWSimpleMsgBuf buf;
  struct Case {
    const char* what;
    // Each case damages one field of an otherwise good header, so a refusal can be put down to
    // that field.
    void (*spoil)(lumo_msg_hdr_*);
  } cases[] = {
      {"signature", [](lumo_msg_hdr_* h) { h->signature[3] = 'X'; }},
      {"major", [](lumo_msg_hdr_* h) { h->major = 2; }},
      {"category", [](lumo_msg_hdr_* h) { h->category = 0; }},
  };
  for (const Case& c : cases) {
    Message m(buf, 0);
    c.spoil(m.header());
    EXPECT_FALSE(buf.validateBuffer(m.body, 0)) << c.what;
    EXPECT_FALSE(buf.resetBuffer(m.body)) << c.what;
    EXPECT_FALSE(buf.releaseBuffer(m.body)) << c.what;
    *m.header() = lumo_msg_hdr_{};
    // The header has to be valid again before m goes out of scope, because its destructor calls
    // releaseBuffer, which has just been shown to refuse a damaged one.
    buf.initMsgHeader(m.header());
  }
  Message m(buf, 8);
  buf.addCommand(m.body, 8);
  // Both outputs start with recognizable values, to show that a refused getMessage writes neither.
  // It is refused because 4 is not the length of the 8-byte command that was added.
  void* message = &buf;
  unsigned length = 99;
  EXPECT_FALSE(buf.getMessage(m.body, 4, &message, &length));
  EXPECT_EQ(message, &buf);
  EXPECT_EQ(length, 99u);
  EXPECT_FALSE(buf.validateBuffer(nullptr, 0));
}

TEST(FwMessage, SizesThatOverflowAreRefused) {
  CLumoFWSimpleMsgBuf buf;
  void* body = nullptr;
  // Adding the 20-byte header gives exactly 2^32, which wraps to 0 in 32 bits. Without a check the
  // allocation would be tiny and the caller would believe it had 4 GB.
  EXPECT_FALSE(buf.getBuffer(&body, UINT32_MAX - 19));
  EXPECT_EQ(body, nullptr);
  EXPECT_FALSE(buf.getBuffer(nullptr, 8));
  EXPECT_THROW(CLumoFWMsgBufFactory::newMsgBuf(1), CUnknownMsgBufTypeException);
  // The factory hands out a raw pointer that the caller must delete.
  std::unique_ptr<CLumoFWMsgBuf> made(CLumoFWMsgBufFactory::newMsgBuf(0));
  EXPECT_NE(dynamic_cast<CLumoFWSimpleMsgBuf*>(made.get()), nullptr);
}

// A large released message serves the next request it fits well, with a
// fresh header; small requests and much smaller ones get their own.
TEST(FwMessage, ALargeReleasedMessageIsReused) {
  CLumoFWSimpleMsgBuf buf;
  constexpr unsigned kLarge = 1 << 20;
  void* first = nullptr;
  ASSERT_TRUE(buf.getBuffer(&first, kLarge));
  // Old content and an added command are left behind on purpose, so the zero count and length
  // checked after the reuse must come from a new header.
  std::memset(first, 0xab, kLarge);
  ASSERT_TRUE(buf.addCommand(first, 16));
  ASSERT_TRUE(buf.releaseBuffer(first));
  // Released, it is no message any more.
  EXPECT_FALSE(buf.releaseBuffer(first));
  {
    // Both are held at once and take sequence numbers 1 and 2, which is why the reused message
    // below gets 3.
    Message small(buf, 64), quarter(buf, kLarge / 4);
    EXPECT_NE(small.body, first);
    EXPECT_NE(quarter.body, first);
  }
  Message again(buf, kLarge - 100);
  EXPECT_EQ(again.body, first);
  EXPECT_EQ(again.header()->count, 0);
  EXPECT_EQ(again.header()->bodyLength, 0u);
  EXPECT_EQ(again.header()->sequence, 3u);
  EXPECT_TRUE(buf.validateBuffer(again.body, 0));
  // Another large one while the kept one is out comes fresh.
  Message other(buf, kLarge);
  EXPECT_NE(other.body, first);
}

TEST(FwMarrowPort, TextForms) {
  marrow_port_ port{};
  std::strcpy(port.identifier, "sw-1");
  // 0x1000007 has a bit above the low 24, so only 7 is stored; the extra bit must not spill into
  // the type that shares the word.
  marrow_port_set(&port, MARROW_PORT_SWITCH_PORT, 0x1000007);  // the index keeps 24 bits
  char text[128];
  // The result is the text's length without the terminator: two quotes, four characters of name, a
  // colon and one digit.
  EXPECT_EQ(fw_marrowport2str(&port, text, sizeof text), 8);
  EXPECT_STREQ(text, "\"sw-1:7\"");

  // The spaced form is the one that gets converted: its sixteen bytes are regrouped with dashes
  // and the index is added as three digits. The dashed form, tried next, throws.
  std::strcpy(port.identifier, "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d");
  marrow_port_set(&port, MARROW_PORT_VNIC, 2);
  fw_vnic2str(&port, text, sizeof text);
  EXPECT_STREQ(text, "421f3a01-0203-0405-0607-08090a0b0c0d.002");
  std::strcpy(port.identifier, "421f3a01-0203-0405-0607-08090a0b0c0d");
  EXPECT_THROW(fw_vnic2str(&port, text, sizeof text), CUnsupportedException);

  std::memset(port.identifier, 'a', sizeof port.identifier);  // no terminator
  marrow_port_set(&port, MARROW_PORT_SWITCH_PORT, 1);
  // The identifier is read no further than its 64 bytes even without a terminator. The other four
  // characters are the quotes, the colon and the digit.
  EXPECT_EQ(fw_marrowport2str(&port, text, sizeof text), 64 + 4);
}

}  // namespace
}  // namespace LumoFirewall
