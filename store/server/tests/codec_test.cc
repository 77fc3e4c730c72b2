/*
 * Pins the exact bytes of the store's integer, VDb-set and key encodings, and checks that they
 * decode back to their inputs. Most tests walk a table of values and expected hex, then try
 * refused input and check what happens to the outputs. Sort order is tested as well as round
 * trips, since keys are built by joining these codes.
 */
#include "store/server/codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/hex.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

using ozn::testing::FromHex;
using ozn::testing::ToHex;

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last. For
// 300 the low group 0x2c becomes ac and the remaining 2 becomes 02.
TEST(CodecTest, VarintsRoundTrip) {
  const struct {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"},
               {UINT64_MAX, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ToHex(VarintBytes(c.value)), c.hex);
    uint32_t count = 0;
    EXPECT_EQ(DecodeVarint(FromHex(c.hex), count), c.value);
    EXPECT_EQ(count, std::string(c.hex).size() / 2);
  }
  // Starting from 7 shows that the decoder writes the count. A count of 0 is what tells a refusal
  // from a real zero, which consumes one byte.
  uint32_t count = 7;
  EXPECT_EQ(DecodeVarint(FromHex("8080"), count), 0u);
  EXPECT_EQ(count, 0u) << "a varint running past its input is refused";
}

// The leading bits, as many as the length class, hold the number of extra bytes. In class 3, 1000
// (0x3e8) needs one extra byte, so prefix 001 gives 23e8. Class 2 leaves at most 30 value bits,
// hence the refusal of 0x40000000.
TEST(CodecTest, OrderedIntegersRoundTripAndRefuseTooLarge) {
  const struct {
    uint8_t length_class;
    uint64_t value;
    const char* hex;  // empty: refused
  } cases[] = {
      {2, 0, "00"},          {2, 1, "01"},           {2, 63, "3f"},           {2, 64, "4040"},
      {2, 256, "4100"},      {2, 0x3fff, "7fff"},    {2, 0x4000, "804000"},   {2, 65535, "80ffff"},
      {2, 0x3fffffff, "ffffffff"}, {2, 0x40000000, ""},
      {3, 31, "1f"},         {3, 32, "2020"},        {3, 1000, "23e8"},       {3, 8192, "402000"},
      {3, 1000000, "4f4240"}, {3, 0x1fffffffffffffff, "ffffffffffffffff"}, {3, 0x2000000000000000, ""},
      {0, 255, "ff"},        {0, 256, ""},           {1, 0x7fff, "ffff"},     {1, 0x8000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << int(c.length_class) << " value " << c.value);
    uint8_t buffer[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    size_t n = EncodeOrderedInt(c.length_class, c.value, buffer);
    EXPECT_EQ(ToHex(buffer, n), c.hex);
    if (n == 0) {
      EXPECT_EQ(buffer[0], 0xaa) << "nothing written";
      continue;
    }
    uint32_t count = 0;
    EXPECT_EQ(DecodeOrderedInt(c.length_class, FromHex(c.hex), count), c.value);
    EXPECT_EQ(count, n);
  }
  // Codes sort like their values, so keys that go on after them do too.
  for (uint8_t length_class : {2, 3}) {
    for (uint64_t v : {0ull, 31ull, 63ull, 255ull, 8191ull, 65535ull, 0x3ffffffeull}) {
      // Even with ff appended, the smaller code must sort first. At 63 in class 2 the code also
      // grows a byte: 3fff is still below 4040.
      EXPECT_LT(OrderedIntBytes(length_class, v) + "\xff", OrderedIntBytes(length_class, v + 1));
    }
  }
}

// The smallest id comes first as a class 2 integer, then a bitmap for the ids after it, highest
// bit first. In {3, 4, 11}, id 4 is bit 0 and id 11 is bit 7, giving 81.
TEST(CodecTest, VDbSetCodes) {
  const struct {
    VDbSet ids;
    const char* hex;
  } cases[] = {{{}, ""},
               {{1}, "01"},
               {{1, 2}, "0180"},
               {{3, 4, 11}, "0381"},
               {{1, 3, 10}, "014080"},
               {{1, 10}, "010080"},
               {{5, 6}, "0580"},
               {{64, 65}, "404080"},
               {{65534, 65535}, "80fffe80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string code = EncodeVDbSet(c.ids);
    EXPECT_EQ(ToHex(code), c.hex);
    std::vector<VDbId> decoded;
    EXPECT_EQ(DecodeVDbSet(code, decoded), c.ids.size());
    EXPECT_EQ(VDbSet(decoded.begin(), decoded.end()), c.ids);
    for (uint32_t id = 0; id <= 70; ++id) {
      EXPECT_EQ(VDbSetContains(code, static_cast<VDbId>(id)), c.ids.count(id) != 0) << id;
    }
  }
  EXPECT_TRUE(VDbSetContains(FromHex("80fffe80"), 65535));
  EXPECT_FALSE(VDbSetContains(FromHex("80fffe80"), 65533));
  EXPECT_EQ(RecordVDbs(""), VDbSet{kMainVDb}) << "a key without code is VDb 1's";

  // The longest set: first id 1, then 8192 bitmap bytes.
  VDbSet all;
  // The counter is wider than 16 bits so that it can pass 65535 and end the loop. The 65534 ids
  // after the first need 8192 bytes, rounded up.
  for (uint32_t id = 1; id <= 65535; ++id) all.insert(static_cast<VDbId>(id));
  std::string longest = EncodeVDbSet(all);
  EXPECT_EQ(longest.size(), 1u + 8192u);
  EXPECT_EQ(RecordVDbs(longest), all);
}

TEST(CodecTest, VDbSetBitmapExtendsAnExistingCode) {
  uint8_t code[8] = {0x01, 0x80};  // {1, 2}
  size_t length = 0;
  // The bitmap starts at id 2, so 5 is bit 3 and turns 80 into 90, while 12 is bit 10 and adds a
  // second byte, 20. The bit for id 2 is kept.
  ASSERT_TRUE(EncodeVDbSetBitmap({1, 5, 12}, 1, 1, 2, sizeof(code) - 1, code + 1, length));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(ToHex(code, 1 + length), "019020");  // {1, 2, 5, 12}

  length = 99;
  uint8_t small[1] = {0};
  EXPECT_FALSE(EncodeVDbSetBitmap({20}, 0, 0, 2, 1, small, length)) << "beyond the capacity";
  EXPECT_FALSE(EncodeVDbSetBitmap({1}, 0, 0, 2, 1, small, length)) << "below the base";
  EXPECT_EQ(length, 99u);
  EXPECT_TRUE(EncodeVDbSetBitmap({1}, 1, 0, 2, 1, small, length));
  EXPECT_EQ(length, 0u) << "nothing left to encode keeps the existing length";
}

TEST(CodecTest, ObjectAndLogKeys) {
  const Schema& schema = test::FixtureSchema();
  std::string key = EncodeObjectKey(schema, test::kSwitch, "ab");
  // A 00 byte, type id 1, id length 2, then the id itself.
  EXPECT_EQ(ToHex(key), "00010261" "62");
  EXPECT_EQ(ToHex(EncodeTypePrefix(schema, test::kStatus)), "00ac02") << "type 300";

  std::string type, id, code = "untouched";
  ASSERT_TRUE(DecodeObjectKey(schema, key, &type, &id, &code));
  EXPECT_EQ(type, test::kSwitch);
  EXPECT_EQ(id, "ab");
  EXPECT_EQ(code, "untouched") << "a key without code leaves the output alone";

  ASSERT_TRUE(DecodeObjectKey(schema, key + EncodeVDbSet({1, 2}), &type, &id, &code));
  EXPECT_EQ(ToHex(code), "0180");
  // The id length in front keeps "ab" from matching "abc" as a prefix.
  EXPECT_NE(EncodeObjectKey(schema, test::kSwitch, "abc").substr(0, key.size()), key);

  EXPECT_FALSE(DecodeObjectKey(schema, FromHex("00010561"), &type, &id, nullptr))
      << "id length beyond the key";
  // An unknown type does not fail the decode: id and code are still returned, with the type name
  // left empty.
  EXPECT_TRUE(DecodeObjectKey(schema, FromHex("0063016101"), &type, &id, &code));
  EXPECT_EQ(type, "") << "unknown type id 99";
  EXPECT_EQ(id, "a");

  std::string body = "keep";
  // A prefix of one zero byte empties the body, whereas an empty prefix leaves it alone.
  StripValuePrefix(std::string(1, '\0'), body);
  EXPECT_EQ(body, "");
  body = "keep";
  StripValuePrefix("", body);
  EXPECT_EQ(body, "keep");

  EXPECT_EQ(ToHex(TxnLogKey(5, 3, 0)), "01050300");
  EXPECT_EQ(ToHex(TxnLogKey(1000, 1, 0)), "0123e80100");
  // 31 encodes as 1f and 32 as 2020, so the larger trailing numbers of the first key do not affect
  // the order.
  EXPECT_LT(TxnLogKey(31, 9, 8), TxnLogKey(32, 1, 0)) << "records sort by transaction id";
}

}  // namespace
}  // namespace ozn::velkdb
