// Layer-7 attributes: the record each kind writes and reads back, the records
// and values refused, their texts, and attribute profiles read from a chain
// through the module's side of the channel.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_peer.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/container_id.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"

namespace LumoFirewall {
namespace {

using testing::FwPeer;

// Covers layer-7 attributes from single records up to whole profiles. An attribute is built from a
// typed value, written out by Record and rebuilt by Parse, and the two are compared; the refusal
// tests damage such records or pass values that do not suit the key, and check the status carried
// by the exception. ChainOf wraps records into the chain format, which is then parsed directly and
// also served through a peer as a container reply. The UUID bytes here and the text below must
// stay in step, since expected strings are made from the text.
const std::array<unsigned char, 16> kUuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                             0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
const std::string kUuidText = "11223344-5566-7788-99aa-bbccddeeff01";

std::vector<uint8_t> Record(CLumoFWL7Attribute& a) {
  // Filled with 0xCC so that a byte the writer leaves out does not pass for a zero, which matters
  // for the two bytes that must be 0.
  std::vector<uint8_t> b(a.getTlvLength(), 0xCC);
  unsigned written = 0;
  EXPECT_TRUE(a.serializeValue(b.data(), unsigned(b.size()), &written));
  EXPECT_EQ(written, b.size());
  // One byte too few must be refused, not met with a shortened record.
  EXPECT_FALSE(a.serializeValue(b.data(), unsigned(b.size()) - 1, &written));
  return b;
}

// Parses `bytes` from an allocation of exactly that size so ASan sees any overread.
std::unique_ptr<CLumoFWL7Attribute> Parse(const std::vector<uint8_t>& bytes) {
  // Released when this function returns, so the attribute must not go on pointing into these
  // bytes.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  return std::make_unique<CLumoFWL7Attribute>(reinterpret_cast<const _FWAttrValue*>(exact.get()),
                                              unsigned(bytes.size()));
}

TEST(FwL7Attribute, EachKindWritesItsRecordAndReadsItBack) {
  // The literal's type selects the constructor: a signed long for enumerated numbers, an unsigned
  // long for plain integers, a string for names and SIDs. Each record has a 10-byte head, then 8
  // bytes for a number, 72 for a SID, or 16 for a UUID plus a 2-byte text length and the text.
  // With "a.com" and its NUL that gives 10 + 16 + 2 + 6 = 34.
  struct Case {
    const char* what;
    CLumoFWL7Attribute attribute;
    unsigned length;
    std::string text;  // toString after reading back
  } cases[] = {
      {"eint", CLumoFWL7Attribute(FW_ATTR_APP_ID, 81l, 0), 18, "APP_ID : APP_HTTP"},
      {"eint by name", CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("HEAD"), 0), 18, "HTTP_METHOD : HEAD"},
      {"uint", CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 0xfffffffffffffffful, 0), 18,
       "PROCESS_HASH : 18446744073709551615"},
      {"uuid alone", CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid, "", 0), 28, "FQDN : " + kUuidText},
      {"uuid and name", CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid, "a.com", 0), 34, "FQDN : a.com(" + kUuidText + ")"},
      {"sid", CLumoFWL7Attribute(FW_ATTR_WIN_SID, std::string("S-1-5-21-1-2-3"), 0), 82,
       "WIN_SID : S-1-5-21-1-2-3"},
  };
  for (auto& c : cases) {
    const auto bytes = Record(c.attribute);
    ASSERT_EQ(bytes.size(), c.length) << c.what;
    uint16_t key = 0, kind = 0;
    uint32_t length = 0;
    // Head layout: key at 0, kind at 2, total length at 4 (head included), and two zero bytes at
    // 8. The fields are copied out because the byte buffer promises no typed objects.
    std::memcpy(&key, &bytes[0], 2);
    std::memcpy(&kind, &bytes[2], 2);
    std::memcpy(&length, &bytes[4], 4);
    EXPECT_EQ(key, c.attribute.getKeyID()) << c.what;
    EXPECT_EQ(kind, c.attribute.getAttrType()) << c.what;
    EXPECT_EQ(length, c.length) << c.what;
    EXPECT_EQ(bytes[8] | bytes[9], 0) << c.what;
    const auto back = Parse(bytes);
    EXPECT_TRUE(*back == c.attribute) << c.what;
    // Equality and ordering must agree: two equal attributes may not sort before one another, or
    // an ordered container would keep both.
    EXPECT_FALSE(*back < c.attribute || c.attribute < *back) << c.what;
    EXPECT_EQ(back->toString(), c.text) << c.what;
    EXPECT_EQ(c.attribute.getMsgSize(), c.length + 8) << c.what;
  }
  // The text-length field counts the NUL, and is zero for no text.
  CLumoFWL7Attribute named(FW_ATTR_FQDN, kUuid, "a.com", 0), bare(FW_ATTR_FQDN, kUuid, "", 0);
  const auto withName = Record(named), without = Record(bare);
  EXPECT_EQ(withName[26], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&withName[28])), "a.com");
  EXPECT_EQ(without[26] | without[27], 0);
  // The two halves are laid down in little-endian order: 0x8877665544332211 yields the bytes 11 22
  // up to 88, and the second half yields 99 aa up to 01, matching kUuid.
  CLumoFWL7Attribute split(FW_ATTR_FQDN, 0x8877665544332211ul, 0x01ffeeddccbbaa99ul, "", 0);
  EXPECT_EQ(split.getUUID(), kUuid);

  // The day is given as a number and comes back as a name, 2 turning into TUESDAY, so the text
  // read back is not the text passed in.
  CLumoFWL7Attribute interval(FW_ATTR_TB_INTRV_ID, std::string("1:0,2:0,2"), 0);
  const auto ivBack = Parse(Record(interval));
  EXPECT_EQ(ivBack->getInterval(), "1:0,2:0,TUESDAY");
  EXPECT_EQ(ivBack->getInt(), 3600);
}

TEST(FwL7Attribute, RecordsThatAreRefused) {
  CLumoFWL7Attribute hash(FW_ATTR_PROCESS_HASH, 7ul, 0), fqdn(FW_ATTR_FQDN, kUuid, "a.com", 0);
  const auto good = Record(hash), goodText = Record(fqdn);
  // Takes the record by value, so each case damages its own copy and the good ones stay intact.
  // The patch is not bounds-checked and must lie within the record.
  auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> bytes) {
    std::memcpy(&b[at], bytes.data(), bytes.size());
    return b;
  };
  // Each case breaks one rule of a record. Status 66 is for a key that is unknown or does not go
  // with the kind, 67 for a bad size, kind or value. The changed text length claims 28 + 7 = 35
  // bytes in a record of 34. The app record is built through make_unique because Record takes a
  // non-const reference, which a temporary cannot bind to.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    FWStatus_t status;
  } cases[] = {
      {"shorter than the head", std::vector<uint8_t>(good.begin(), good.begin() + 9), 67},
      {"length field says more", with(good, 4, {19}), 67},
      {"length field agrees, kind's size does not", with(std::vector<uint8_t>(19, 0), 0, {10, 0, 1, 0, 19}), 67},
      {"unknown kind", with(good, 2, {9}), 67},
      {"unknown key", with(good, 0, {17}), 66},
      {"kind not the key's", with(good, 2, {0}), 66},
      {"text longer than the record", with(goodText, 26, {7}), 67},
      {"app number without a name", with(Record(*std::make_unique<CLumoFWL7Attribute>(FW_ATTR_APP_ID, 81l, 0)), 10,
                                         {0xff, 0xff, 0xff, 0x7f}),
       67},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const CLumoFWException& e) {
      EXPECT_EQ(e.retcode(), c.status) << c.what << ": " << e.what();
    }
  }
  // A null record must be refused before its claimed 18 bytes are read.
  EXPECT_THROW(CLumoFWL7Attribute(nullptr, 18), CInvalidAttrValue);
}

TEST(FwL7Attribute, ValuesThatAreRefused) {
  // Returns 0 when nothing is thrown, so a value accepted by mistake fails the comparison instead
  // of passing unnoticed.
  auto status = [](auto build) -> FWStatus_t {
    try {
      build();
    } catch (const CLumoFWException& e) {
      return e.retcode();
    }
    return 0;
  };
  // 17 and -1 lie just outside the valid key range at either end; both must be caught before the
  // key is used for a lookup.
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FWAttrKeyID(17), 1l, 0); }), 66u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FWAttrKeyID(-1), 1l, 0); }), 66u);
  // The number is harmless in itself. What is refused is the pairing: a signed value for an
  // unsigned key, and the reverse on the next line.
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 1l, 0); }), 67u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_APP_ID, 1ul, 0); }), 67u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_APP_ID, kUuid, "x", 0); }), 67u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_FQDN, std::string("a.com"), 0); }), 67u);
  // Names are matched with their case, so "get" is not GET.
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("get"), 0); }), 67u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_WIN_SID, std::string("s-1-5"), 0); }), 67u);
  EXPECT_EQ(status([] { CLumoFWL7Attribute(FW_ATTR_TB_INTRV_ID, std::string("1:0,2:0,x"), 0); }), 67u);
  try {
    CLumoFWL7Attribute(FW_ATTR_APP_ID, 99999l, 0);
    ADD_FAILURE();
  } catch (const CInvalidAttrValue& e) {
    EXPECT_STREQ(e.what(), "invalid attribute value APP_ID : 99999");
  }
}

TEST(FwL7Attribute, TimeTexts) {
  EXPECT_EQ(CLumoFWL7Attribute(FW_ATTR_TB_DOW_ID, 2ul, 0).toString(), "TB_DOW_ID : TUESDAY");
  // Days run from 0 to 6. A 7 is still accepted as a value and only its text shows that it names
  // no day.
  EXPECT_EQ(CLumoFWL7Attribute(FW_ATTR_TB_DOW_ID, 7ul, 0).toStringValue(), "Unkknw day");
  EXPECT_EQ(CLumoFWL7Attribute(FW_ATTR_TB_ST_ID, 0ul, 0).toStringValue(), "01/01/70-00:00");
  // 86400 seconds move the date on by one day, and 3660 are one hour and one minute, giving
  // 01/02/70-01:01.
  EXPECT_EQ(CLumoFWL7Attribute(FW_ATTR_TB_ET_ID, 86400ul + 3660, 0).toStringValue(), "01/02/70-01:01");
}

// Two attributes of the same key, one of another, one duplicate by UUID, and one element that is not an attribute.
TEST(FwAttrProfile, KeepsAttributesOnceAndIndexesThemByKey) {
  CLumoFWAttrProfile p("web");
  p.addElement(new CLumoFWL7Attribute(FW_ATTR_HTTP_METHOD, std::string("HEAD"), 0));
  p.addElement(new CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid, "a.com", 0));
  // Has the same UUID as the attribute before it, so it counts as a duplicate despite the other
  // name; the first one's text, a.com, is what remains.
  p.addElement(new CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid, "b.com", 0));
  p.addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_HTTP_METHOD, std::string("GET"), 0));
  p.addElement(nullptr);
  // Two methods and one FQDN; the duplicate and the null leave the count alone.
  EXPECT_EQ(p.getCount(), 3u);
  // Within a key the index keeps no value order, so either is right.
  const std::string text = p.toString();
  EXPECT_TRUE(text == "web with {\n[ HTTP_METHOD : GET, HEAD],\n[ FQDN : a.com]\n}" ||
              text == "web with {\n[ HTTP_METHOD : HEAD, GET],\n[ FQDN : a.com]\n}")
      << text;
  EXPECT_EQ(p.getContainerType(), kContainerAttrProfile);
}

std::vector<uint8_t> ChainOf(std::initializer_list<CLumoFWL7Attribute> attributes, bool unknownLast) {
  // Room for the 12-byte chain head, which is written last because it needs the element count and
  // the byte total.
  std::vector<uint8_t> b(12);
  uint32_t count = 0;
  // Copies each attribute: elements of an initializer list are const, and Record needs a non-const
  // one.
  for (auto a : attributes) {
    const auto value = Record(a);
    const FWtlvChainElem head{1, 0, uint32_t(value.size())};
    const auto* h = reinterpret_cast<const uint8_t*>(&head);
    b.insert(b.end(), h, h + sizeof head);
    b.insert(b.end(), value.begin(), value.end());
    ++count;
  }
  // Well formed apart from its second field, 7 where the attributes have 0, so a reader can tell
  // its size but not its meaning.
  if (unknownLast) {
    const FWtlvChainElem head{1, 7, 4};
    const auto* h = reinterpret_cast<const uint8_t*>(&head);
    b.insert(b.end(), h, h + sizeof head);
    b.insert(b.end(), 4, 0);
    ++count;
  }
  // The length counts what follows the head, hence the 12 subtracted.
  const FWtlvChain chain{kContainerAttrProfile, count, uint32_t(b.size() - 12)};
  std::memcpy(b.data(), &chain, sizeof chain);
  return b;
}

TEST(FwAttrProfile, ChainEndingInAnUnknownElementKeepsWhatCameBefore) {
  const auto bytes = ChainOf({CLumoFWL7Attribute(FW_ATTR_APP_ID, 81l, 0), CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid,
                                                                                             "a.com", 0)},
                             true);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  const auto* chain = reinterpret_cast<const FWtlvChain*>(exact.get());
  CLumoFWAttrProfile p("p");
  // False reports the element that was not understood, yet the attributes read before it stay in
  // the profile. BuildContainer is stricter and returns null for the same chain, so a caller
  // wanting the partial result has to parse into its own profile.
  EXPECT_FALSE(p.parseTLVChain(chain, unsigned(bytes.size())));
  EXPECT_EQ(p.toString(), "p with {\n[ APP_ID : APP_HTTP],\n[ FQDN : a.com(" + kUuidText + ")]\n}");
  EXPECT_EQ(CLumoFWContainer::BuildContainer("p", 2, chain, unsigned(bytes.size())), nullptr);
}

// A reply whose chain ends in an element the library does not know still hands back the attributes before it.
TEST(FwAttrProfile, ElementTextsThroughTheChannel) {
  for (bool unknownLast : {false, true}) {
    FwPeer peer;
    const auto chain = ChainOf({CLumoFWL7Attribute(FW_ATTR_TLS_VERSION, std::string("TLS_V12"), 0),
                                CLumoFWL7Attribute(FW_ATTR_FQDN, kUuid, "a.com", 0)},
                               unknownLast);
    // The chain starts 70 bytes into the reply body. The length check comes first because the copy
    // would otherwise run past the body.
    peer.reply = [&](uint16_t, uint8_t* body, uint32_t length) {
      ASSERT_GE(length, 70 + chain.size());
      std::memcpy(body + 70, chain.data(), chain.size());
    };
    char* out[4] = {};
    unsigned count = 0;
    // Succeeds with and without the unknown element, and the count covers only the attributes that
    // were read.
    ASSERT_EQ(FW_GetElementsOfContainer(peer.handle, nullptr, nullptr, 4, 128, out, AddrSetName("p"), &count), 0u);
    ASSERT_EQ(count, 2u) << unknownLast;
    EXPECT_STREQ(out[0], "TLS_VERSION : TLS_V12");
    EXPECT_STREQ(out[1], ("FQDN : a.com(" + kUuidText + ")").c_str());
    // The texts are allocated for the caller, who releases each one with free.
    for (unsigned i = 0; i < count; ++i) std::free(out[i]);
  }
}

}  // namespace
}  // namespace LumoFirewall
