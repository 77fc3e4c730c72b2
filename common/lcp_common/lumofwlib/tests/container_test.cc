// Containers: the chain a container writes, the reading of a chain from a
// reply and its refusals, the name rule, and the two container commands
// against the module's side of the channel.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_peer.h"
#include "golden.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/container_id.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;
using testing::FilterPort;
using testing::Golden;
using testing::MessageHex;

// An element with a 4-byte value; the library's own kind is not needed to
// show how a container orders, keeps and writes elements.
class NumberElement : public CLumoFWContainerElement {
 public:
  explicit NumberElement(uint32_t v) : CLumoFWContainerElement(kElementL7Attribute), m_v(v) {}
  std::string toString() const override { return "n" + std::to_string(m_v); }
  uint16_t getTlvType() const override { return 0; }
  unsigned getTlvLength() const override { return 4; }
  // The 4 bytes written must match getTlvLength. Short room is refused before the buffer or the
  // count is touched, and written must not be null.
  bool serializeValue(void* buffer, unsigned length, unsigned* written) override {
    if (length < 4) return false;
    std::memcpy(buffer, &m_v, 4);
    *written = 4;
    return true;
  }
  // Equality and order both go by the number alone, and the container uses them to sort its
  // elements and to drop repeats.
  bool operator==(const CLumoFWContainerElement& o) const override { return m_v == Of(o); }
  bool operator<(const CLumoFWContainerElement& o) const override { return m_v < Of(o); }

 private:
  // The cast is unchecked, so a NumberElement may only be compared with another NumberElement.
  static uint32_t Of(const CLumoFWContainerElement& o) { return static_cast<const NumberElement&>(o).m_v; }
  uint32_t m_v;
};

// The buffer is exactly as large as the container says it needs, and the 0xCC filling makes a byte
// that was skipped show up in the comparison. The written count must agree with that size.
std::vector<uint8_t> Chain(CLumoFWContainer& c) {
  std::vector<uint8_t> b(c.getMsgSize(), 0xCC);
  unsigned written = 0;
  EXPECT_TRUE(c.toMessage(b.data(), unsigned(b.size()), &written));
  EXPECT_EQ(written, b.size());
  return b;
}

// Words are laid out in host order one after another, so on a little-endian machine 0x1000a
// becomes the bytes 0a 00 01 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) std::memcpy(b.data() + 4 * at++, &w, 4);
  return b;
}

TEST(FwContainer, ChainIsOrderedAndHoldsEachElementOnce) {
  CLumoFWContainer empty("p", 7);
  // A container with no elements still writes its 12-byte head: the container's type, the element
  // count and the byte length of what follows.
  EXPECT_EQ(Chain(empty), Words({7, 0, 0}));

  CLumoFWContainer c("p", kContainerAttrProfile);
  for (uint32_t v : {30u, 10u, 30u, 20u}) c.addElement(new NumberElement(v));
  c.addElement(nullptr);
  // The second 30 and the null pointer leave no trace. Three elements of 8 head bytes and 4 value
  // bytes give the 36 in the chain head.
  EXPECT_EQ(c.getCount(), 3u);
  EXPECT_EQ(c.toString(), "{n10, n20, n30 }");
  // head, then per element: 1 | type 0 | length 4 | value
  EXPECT_EQ(Chain(c), Words({2, 3, 36, 1, 4, 10, 1, 4, 20, 1, 4, 30}));

  std::vector<uint8_t> shortRoom(c.getMsgSize() - 1);
  // One byte too few is refused, and so is a null buffer whatever length is claimed for it. The
  // written count may be null in these calls.
  EXPECT_FALSE(c.toMessage(shortRoom.data(), unsigned(shortRoom.size()), nullptr));
  EXPECT_FALSE(c.toMessage(nullptr, 100, nullptr));
}

TEST(FwContainer, TextsAreHandedOutOnlyWhenAllFit) {
  CLumoFWContainer c("p", kContainerAttrProfile);
  c.addElement(new NumberElement(2));
  c.addElement(new NumberElement(1));
  char* out[2] = {};
  // Room for one text when there are two must fail without handing out the first, or the caller
  // would hold a string it does not know it has to free.
  EXPECT_FALSE(c.elementsToCharArray(out, 1));
  EXPECT_EQ(out[0], nullptr);
  ASSERT_TRUE(c.elementsToCharArray(out, 2));
  EXPECT_STREQ(out[0], "n1");
  EXPECT_STREQ(out[1], "n2");
  // The texts belong to the caller and are released with free, not delete.
  for (char* s : out) free(s);
}

TEST(FwContainer, NameRule) {
  // 37 characters is the last length accepted; 38 is the first one refused.
  const std::string longest(37, 'c'), tooLong(38, 'c');
  EXPECT_NO_THROW(CLumoFWContainer(longest, 2));
  EXPECT_NO_THROW(CLumoFWContainerID{longest});
  // A try block is used because the return code and the whole text are checked as well as the type
  // of the exception.
  try {
    CLumoFWContainer c(tooLong, 2);
    ADD_FAILURE();
  } catch (const CInvalidContainerNameException& e) {
    EXPECT_EQ(e.retcode(), 69u);
    EXPECT_EQ(std::string(e.what()), "invalid container name: " + tooLong + "(size: 38greater than max size: 37)");
  }
  EXPECT_THROW(CLumoFWContainerID{tooLong}, CInvalidContainerNameException);
  // The commands apply the same rule in their constructors, so a name that is too long never gets
  // as far as a message.
  EXPECT_THROW(CLumoFWCmdCreateContainer(nullptr, tooLong, 2), CInvalidContainerNameException);
  EXPECT_THROW(CLumoFWCmdGetElementsOfContainer(nullptr, tooLong, 2, 1, 64), CInvalidContainerNameException);
}

// Replies the module could send, each refused before a byte past its end is read.
TEST(FwContainer, ChainsThatAreRefused) {
  // The words are container type, element count and byte length, then the elements. A length of 13
  // is refused with nothing behind the head; an element head cut to 4 of its 8 bytes is refused; a
  // value said to be 0x400 bytes is refused when 4 remain; and five elements cannot fit in zero
  // bytes. In 0x00070001 the upper half is the element type, here 7.
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool ok;
  } cases[] = {
      {"empty", {2, 0, 0}, true},
      {"shorter than the head", {2, 0}, false},
      {"length past the reply", {2, 0, 13}, false},
      {"element head cut", {2, 1, 4, 1}, false},
      {"value past the reply", {2, 1, 12, 1, 0x400, 0}, false},
      {"unknown element type", {2, 1, 12, 0x00070001, 4, 0}, false},
      {"more elements than bytes", {2, 5, 0}, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.words.size() * 4);
    std::memcpy(bytes.data(), c.words.data(), bytes.size());
    // The chain sits at the end of its own allocation so ASan sees any overread.
    auto* exact = new uint8_t[bytes.size()];
    std::memcpy(exact, bytes.data(), bytes.size());
    std::unique_ptr<CLumoFWContainer> built(
        CLumoFWContainer::BuildContainer("p", 2, reinterpret_cast<const FWtlvChain*>(exact), unsigned(bytes.size())));
    // A refused chain gives a null pointer and not an exception.
    EXPECT_EQ(built != nullptr, c.ok) << c.what;
    delete[] exact;
  }
  CLumoFWContainer c("p", 2);
  // The claimed length of 100 must not lead to a read through the null pointer.
  EXPECT_FALSE(c.parseTLVChain(nullptr, 100));
}

TEST(FwContainerCmds, CreateBodyAndReply) {
  // The longest permitted name checks that the field still has room for the terminator at index
  // 37.
  CLumoFWCmdCreateContainer cmd(nullptr, std::string(37, 'a'), kContainerAttrProfile);
  // A profile holds attributes only; the other container keeps any element.
  cmd.addElement(new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 5ul, 0));
  // This element is dropped without an error, which is why the body below counts one element and
  // the text shows only the hash.
  cmd.addElement(new NumberElement(6));
  EXPECT_EQ(cmd.getType(), 99);
  EXPECT_EQ(cmd.toString(), "create attrprofile " + std::string(37, 'a') + " with {\n[ PROCESS_HASH : 5]\n}\n");
  CLumoFWCmdCreateContainer other(nullptr, "x", 3);
  other.addElement(new NumberElement(6));
  EXPECT_EQ(other.toString(), "create container {n6 }\n");

  std::vector<uint8_t> b(cmd.getMsgSize(), 0xCC);
  // The parts are 94 bytes of command body, 12 of chain head, 8 of element head and 18 of
  // attribute value, 132 in all.
  ASSERT_EQ(b.size(), 94u + 12 + 8 + 18);
  unsigned written = 0;
  ASSERT_TRUE(cmd.writeCmdBody(b.data(), unsigned(b.size()), &written, 0));
  EXPECT_EQ(written, b.size());
  fw_create_addrset_body_ head;
  std::memcpy(&head, b.data(), sizeof head);
  EXPECT_EQ(std::string(head.name.name), std::string(37, 'a'));
  EXPECT_EQ(head.name.name[37], 0);
  EXPECT_EQ(head.count, 1u);
  EXPECT_EQ(head.kind, 2u);
  // This size covers the chain with its head, 12 + 8 + 18 = 38, whereas the length inside the
  // chain head leaves that head out and is 26.
  EXPECT_EQ(head.size, 38u);
  EXPECT_EQ(head.flags, 0x03);
  // Chain head, element head {1, type 0, 18}, then key 10, kind 1, length 18, two zero bytes, the value.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 94, b.begin() + 122), Words({2, 1, 26, 1, 18, 0x1000a, 18}));
  // The attribute ends with two zero bytes and the value 5 as eight bytes, low byte first.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 122, b.end()), std::vector<uint8_t>({0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(cmd.writeCmdBody(b.data(), unsigned(b.size()) - 1, &written, 0));

  // The module clears the two flags when it hands out the identifiers.
  head.flags = 0;
  // Six different values make sure the last identifier is read from its own place.
  for (uint32_t i = 0; i < 6; ++i) head.txn[i] = 0x100 + i;
  std::memcpy(b.data(), &head, sizeof head);
  cmd.checkCmdReply(b.data(), unsigned(b.size()));
  EXPECT_EQ(cmd.transaction()[5], 0x105u);
  // The identifiers are still in the body, but with both flags set they are not taken, and those
  // kept from the previous reply are cleared.
  head.flags = 0x03;
  std::memcpy(b.data(), &head, sizeof head);
  cmd.checkCmdReply(b.data(), unsigned(b.size()));
  EXPECT_EQ(cmd.transaction()[5], 0u);
}

TEST(FwContainerCmds, GetElementsThroughTheChannel) {
  FwPeer peer;
  std::vector<uint8_t> sent;
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    ASSERT_EQ(command, kCmdGetElementsOfContainer);
    // The request is saved before the reply is written into the same body.
    sent.assign(body, body + length);
    const auto chain = Words({2, 0, 0});
    // The chain starts right after the 70-byte request head.
    std::memcpy(body + 70, chain.data(), chain.size());
  };
  char* out[4] = {};
  // The odd starting value shows that refused calls leave the count alone, while an empty reply
  // sets it to 0.
  unsigned count = 99;
  const FWAddrSetID_t name = AddrSetName("profile-1");
  EXPECT_EQ(FW_GetElementsOfContainer(nullptr, nullptr, nullptr, 4, 64, out, name, &count), 2u);
  EXPECT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 0, 64, out, name, &count), 3u);
  EXPECT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 64, nullptr, name, &count), 3u);
  EXPECT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 64, out, name, nullptr), 3u);
  EXPECT_EQ(count, 99u);

  ASSERT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 64, out, name, &count), 0u);
  EXPECT_EQ(count, 0u);
  // The body is the 70-byte head plus the 64 bytes of room the caller asked for, which the module
  // fills with the chain.
  ASSERT_EQ(sent.size(), 70u + 64);
  fw_get_elements_body_ head;
  std::memcpy(&head, sent.data(), sizeof head);
  EXPECT_STREQ(head.name.name, "profile-1");
  EXPECT_EQ(head.type, 2u);
  EXPECT_EQ(head.count, 4u);

  // A malformed reply still gives 0; the caller sees the short count.
  peer.reply = [](uint16_t, uint8_t* body, uint32_t) {
    // The chain claims 1000 bytes of elements in a body with 64 bytes of room, so parsing has to
    // stop at the head.
    const auto chain = Words({2, 1, 1000});
    std::memcpy(body + 70, chain.data(), chain.size());
  };
  // Resetting the count proves that the 0 below is written by this call and not left over from the
  // last one.
  count = 99;
  EXPECT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 64, out, name, &count), 0u);
  EXPECT_EQ(count, 0u);
  // Unlike a malformed chain, a status from the module is passed on as the return value.
  peer.script = {5};
  EXPECT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 64, out, name, &count), 5u);
}

TEST(FwGoldenMessages, Container) {
  marrow_port_ port = FilterPort("nic-2-filter");
  CLumoFWCmdList list;
  // Both commands travel in one message, and the profile is created empty, so the stored bytes
  // cover the heads without any element.
  list.addCmd(new CLumoFWCmdCreateContainer(nullptr, "web-profile", kContainerAttrProfile));
  list.addCmd(new CLumoFWCmdGetElementsOfContainer(nullptr, "web-profile", kContainerAttrProfile, 4, 16));
  EXPECT_EQ(MessageHex(list, &port), Golden("container.hex"));
}

// Added out of order and once twice: the message holds each attribute once,
// in the profile's order.
TEST(FwGoldenMessages, AttributeProfile) {
  marrow_port_ port = FilterPort("nic-3-filter");
  auto* create = new CLumoFWCmdCreateContainer(nullptr, "app-profile", kContainerAttrProfile);
  // The attributes are given in different forms: a hash as one number, a domain name as two 64-bit
  // numbers with its text, and an application by name or by number. Since names and numbers meet
  // in one profile, sorting and dropping repeats must work across both.
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 0x1122334455667788ul, 0));
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_FQDN, 0x0123456789abcdeful, 0xfedcba9876543210ul,
                                            "www.example.com", 0));
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_APP_ID, std::string("APP_SSL"), 0));
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_TLS_VERSION, 0x0303l, 0));
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_APP_ID, 81l, 0));
  create->addElement(new CLumoFWL7Attribute(FW_ATTR_APP_ID, std::string("APP_HTTP"), 0));
  CLumoFWCmdList list;
  list.addCmd(create);
  EXPECT_EQ(MessageHex(list, &port), Golden("attr_profile.hex"));
}

}  // namespace
}  // namespace LumoFirewall
