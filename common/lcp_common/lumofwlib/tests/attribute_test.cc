// The older attribute-identifier set: the records it writes, newest first,
// their text, and the values and comparisons it refuses.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/attribute.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {
namespace {

// Nothing in the library builds the set itself; what derives from it does.
class AttributeSet : public CLumoFWAttribute {};

// Little-endian fields, drawn from the record layouts rather than the code.
struct Bytes {
  std::vector<uint8_t> b;
  // Low byte first whatever the host: n(0x0102, 2) appends 02 01. A negative value cast to
  // uint64_t comes out in two's complement.
  Bytes& n(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Bytes& raw(const void* p, size_t size) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
    return *this;
  }
  // Each record begins with these 10 bytes, ahead of its values.
  Bytes& head(uint32_t type, uint32_t kind, uint16_t count) { return n(type, 4).n(kind, 4).n(count, 2); }
};

std::vector<uint8_t> Message(CLumoFWAttribute& set) {
  std::vector<uint8_t> out(set.getMsgSize(), 0xCC);
  unsigned written = 0;
  EXPECT_TRUE(set.toMessage(out.data(), unsigned(out.size()), &written));
  EXPECT_EQ(written, out.size());
  // One byte less than getMsgSize() has to be refused, so a caller must offer the full size.
  EXPECT_FALSE(set.toMessage(out.data(), unsigned(out.size()) - 1, &written));
  return out;
}

TEST(FwAttributeSet, RecordsAreWrittenNewestFirst) {
  unsigned char sidA[76], sidB[76];
  std::memset(sidA, 0xA1, sizeof sidA);
  std::memset(sidB, 0xB2, sizeof sidB);
  unsigned char text[] = "GET";
  unsigned char* sids[] = {sidA, sidB};

  AttributeSet set;
  EXPECT_EQ(set.getType(), 136);
  EXPECT_EQ(set.getMsgSize(), 0u);
  // The suffixes choose the overload: ul takes the unsigned value, l on the next line the signed
  // one.
  EXPECT_TRUE(set.addAttribute(FW_ATTR_PROCESS_HASH, 3u, 0x1122334455667788ul));
  EXPECT_TRUE(set.addAttribute(FW_ATTR_TB_ST_ID, 1u, -2l));
  EXPECT_TRUE(set.addAttribute(FW_ATTR_HTTP_METHOD, text, 3));
  EXPECT_TRUE(set.addAttribute(FW_ATTR_WIN_SID, sidA));
  EXPECT_TRUE(set.addAttribute(FW_ATTR_USER_SID, sids, 2));

  Bytes want;
  // The last attribute added comes first, so want is built in the reverse order of the calls
  // above.
  want.head(9, 5, 2).raw(sidA, 76).raw(sidB, 76);
  want.head(8, 5, 1).raw(sidA, 76);
  // A text value takes 131 bytes: 2 zero bytes and a field of 129, so GET needs 126 bytes of
  // padding.
  want.head(4, 2, 1).n(0, 2).raw("GET", 3);
  want.b.resize(want.b.size() + 126, 0);
  want.head(13, 0, 1).n(1, 4).n(uint64_t(-2), 8);
  want.head(10, 1, 1).n(3, 4).n(0x1122334455667788ull, 8);
  // Five heads, three SIDs, one text and two numbers make 50 + 228 + 131 + 24 = 433 bytes.
  EXPECT_EQ(set.getMsgSize(), 5 * 10 + 3 * 76 + 131 + 2 * 12);
  EXPECT_EQ(Message(set), want.b);
  EXPECT_FALSE(set.toMessage(nullptr, 1000, nullptr));
}

TEST(FwAttributeSet, Text) {
  unsigned char sid[76] = {};
  unsigned char text[] = "a.example";
  AttributeSet set;
  EXPECT_EQ(set.toString(), "{}");
  set.addAttribute(FW_ATTR_PROCESS_HASH, 2u, 18446744073709551615ul);
  set.addAttribute(FW_ATTR_TB_ST_ID, 1u, -7l);
  set.addAttribute(FW_ATTR_FQDN, text, 9);
  set.addAttribute(FW_ATTR_WIN_SID, sid);
  // The blanks and commas differ by kind of value and are compared exactly; a SID shows only its
  // ID and count, none of its bytes.
  EXPECT_EQ(set.toString(),
            "{ ID:8 Num:1 , ID:7 Num:1 a.example , ID:13 Num:1  OP:1 Val:-7, ID:10 Num:1  OP:2 "
            "Val:18446744073709551615}");
}

TEST(FwAttributeSet, RefusedValuesAndComparisons) {
  // 129 characters with no NUL, so the length argument alone says where the text ends.
  std::vector<unsigned char> text(129, 'x');
  AttributeSet set;
  EXPECT_TRUE(set.addAttribute(FW_ATTR_FQDN, text.data(), 128));
  try {
    set.addAttribute(FW_ATTR_FQDN, text.data(), 129);
    ADD_FAILURE() << "129 bytes of text were taken";
  } catch (const CUnsupportedException& e) {
    EXPECT_EQ(e.retcode(), 7u);
    EXPECT_STREQ(e.what(), "invalid attribute value and or type");
  }
  EXPECT_THROW(set.addAttribute(FW_ATTR_FQDN, static_cast<unsigned char*>(nullptr), 4), CUnsupportedException);
  EXPECT_THROW(set.addAttribute(FW_ATTR_WIN_SID, static_cast<unsigned char*>(nullptr)), CUnsupportedException);
  // The 128-byte text keeps its NUL in the last byte of its field.
  std::vector<uint8_t> bytes = Message(set);
  // One record of 10 + 131 bytes: none of the three refused additions left anything in the set.
  ASSERT_EQ(bytes.size(), 10u + 131u);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[bytes.size() - 2], 'x');

  AttributeSet other;
  EXPECT_THROW((void)(set < other), CUnsupportedException);
}

}  // namespace
}  // namespace LumoFirewall
