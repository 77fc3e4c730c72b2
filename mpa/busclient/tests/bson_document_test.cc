// The document wrapper over libbson: what a walk yields for each element
// kind, and where libbson's stricter reading differs from the legacy calls
// (pinned so a libbson upgrade that changes it is noticed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mpa/busclient/bson_document.h"

namespace OznMpa {
namespace {

// A document of one element: type byte, key "k", value bytes.
std::vector<uint8_t> OneElement(uint8_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out = {0, 0, 0, 0, type, 'k', 0};
  for (uint8_t byte : value) out.push_back(byte);
  out.push_back(0);
  const uint32_t n = out.size();
  std::memcpy(out.data(), &n, 4);
  return out;
}

TEST(BsonDocument, WalkGivesTheWrapperCodes) {
  BSON inner;
  ASSERT_EQ(inner.Append("e", true), BSON_RESULT_OK);
  inner.Done();
  BSON document;
  ASSERT_EQ(document.Append("a", int32_t{5}), BSON_RESULT_OK);
  ASSERT_EQ(document.Append("b", "x"), BSON_RESULT_OK);
  ASSERT_EQ(document.Append("l", int64_t{1} << 40), BSON_RESULT_OK);
  ASSERT_EQ(document.Append("f", 2.5), BSON_RESULT_OK);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(document.Append("bin", bytes, sizeof bytes), BSON_RESULT_OK);
  ASSERT_EQ(document.Append("d", inner), BSON_RESULT_OK);
  EXPECT_FALSE(document.IsDone());
  document.Done();
  ASSERT_TRUE(document.IsDone());
  EXPECT_NE(document.Append("late", int32_t{1}), BSON_RESULT_OK);

  BsonIterator it(document);
  const MpaBsonType expected[] = {MPA_BSON_INT,    MPA_BSON_STRING, MPA_BSON_LONG, MPA_BSON_DOUBLE,
                                  MPA_BSON_BINARY, MPA_BSON_OBJECT, MPA_BSON_EOO};
  std::string key;
  for (MpaBsonType type : expected) {
    ASSERT_EQ(it.GetNext(), type);
    if (type == MPA_BSON_INT) {
      int64_t wrong = 0;
      EXPECT_EQ(it.GetKeyValue(key, wrong), BSON_RESULT_WRONG_TYPE);
      int32_t value = 0;
      EXPECT_EQ(it.GetKeyValue(key, value), BSON_RESULT_OK);
      EXPECT_EQ(value, 5);
    } else if (type == MPA_BSON_LONG) {
      int64_t value = 0;
      EXPECT_EQ(it.GetKeyValue(key, value), BSON_RESULT_OK);
      EXPECT_EQ(value, int64_t{1} << 40);
    } else if (type == MPA_BSON_BINARY) {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      EXPECT_EQ(it.GetKeyValue(key, data, length), BSON_RESULT_OK);
      EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>({1, 2, 3}));
    } else if (type == MPA_BSON_OBJECT) {
      BSON copy;
      ASSERT_EQ(it.GetKeyValue(key, copy), BSON_RESULT_OK);
      EXPECT_EQ(key, "d");
      BsonIterator sub(copy);
      EXPECT_EQ(sub.GetNext(), MPA_BSON_BOOL);
      bool value = false;
      EXPECT_EQ(sub.GetKeyValue(key, value), BSON_RESULT_OK);
      EXPECT_TRUE(value);
      EXPECT_EQ(sub.GetNext(), MPA_BSON_EOO);
    }
  }
}

TEST(BsonDocument, TypeBytesMapToWrapperCodes) {
  struct Case {
    int typeByte;
    MpaBsonType code;
  } cases[] = {{0x00, MPA_BSON_EOO},     {0x01, MPA_BSON_DOUBLE},      {0x02, MPA_BSON_STRING},
               {0x03, MPA_BSON_OBJECT},  {0x04, MPA_BSON_UNSUPPORTED}, {0x05, MPA_BSON_BINARY},
               {0x08, MPA_BSON_BOOL},    {0x10, MPA_BSON_INT},         {0x11, MPA_BSON_UNSUPPORTED},
               {0x12, MPA_BSON_LONG},    {0x13, MPA_BSON_UNSUPPORTED}, {0x7f, MPA_BSON_UNSUPPORTED},
               {0xff, MPA_BSON_UNSUPPORTED}, {-1, MPA_BSON_UNSUPPORTED}};
  for (const Case& c : cases) EXPECT_EQ(MpaBsonTypeOf(c.typeByte), c.code) << c.typeByte;
}

// libbson 1.23 reads more strictly than the legacy calls did: these pin what
// the walk yields now.
TEST(BsonDocument, StrictReadingEndsTheWalk) {
  struct Case {
    const char* name;
    std::vector<uint8_t> document;
    MpaBsonType first;
  } cases[] = {
      {"boolean byte 0", OneElement(0x08, {0}), MPA_BSON_BOOL},
      {"boolean byte 1", OneElement(0x08, {1}), MPA_BSON_BOOL},
      // The legacy calls read any non-zero byte as true; libbson calls the
      // element corrupt, and the walk ends there.
      {"boolean byte 2", OneElement(0x08, {2}), MPA_BSON_EOO},
      {"boolean byte 0xff", OneElement(0x08, {0xff}), MPA_BSON_EOO},
      // Above decimal128 no length is known, so nothing after it is read.
      {"type byte 0x14", OneElement(0x14, {1, 2, 3, 4}), MPA_BSON_EOO},
      {"type byte 0x20", OneElement(0x20, {}), MPA_BSON_EOO},
      {"min key", OneElement(0xff, {}), MPA_BSON_UNSUPPORTED},
      {"string longer than the document", OneElement(0x02, {0x40, 0, 0, 0, 'a', 0}), MPA_BSON_EOO},
      {"string without its NUL", OneElement(0x02, {2, 0, 0, 0, 'a', 'b'}), MPA_BSON_EOO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsonIterator it(c.document.data(), c.document.size());
    EXPECT_EQ(it.GetNext(), c.first);
    EXPECT_EQ(it.GetNext(), MPA_BSON_EOO);
  }
}

TEST(BsonDocument, IteratorStaysInsideTheGivenSize) {
  BSON document;
  document.Append("a", int32_t{1});
  document.Done();
  std::vector<uint8_t> bytes(document.GetData(), document.GetData() + document.GetSize());
  // A size shorter than the stated length yields nothing.
  BsonIterator shorter(bytes.data(), bytes.size() - 1);
  EXPECT_EQ(shorter.GetNext(), MPA_BSON_EOO);
  BsonIterator exact(bytes.data(), bytes.size());
  EXPECT_EQ(exact.GetNext(), MPA_BSON_INT);
}

// Keys go to libbson with their length: one with a zero byte inside is
// refused whole instead of being cut short into another key.
TEST(BsonDocument, AppendRefusesWhatItCannotWriteFaithfully) {
  BSON document;
  const std::string cut("a\0b", 3);
  EXPECT_EQ(document.Append(cut, int32_t{1}), BSON_RESULT_REFUSED);
  EXPECT_EQ(document.Append("t", static_cast<const char*>(nullptr)), BSON_RESULT_NULL_VALUE);
  ASSERT_EQ(document.Append("ok", "text"), BSON_RESULT_OK);
  document.Done();
  BsonIterator it(document);
  ASSERT_EQ(it.GetNext(), MPA_BSON_STRING);
  std::string_view key;
  const char* value = nullptr;
  ASSERT_EQ(it.GetKeyValue(key, value), BSON_RESULT_OK);
  EXPECT_EQ(key, "ok");
  EXPECT_STREQ(value, "text");
  EXPECT_EQ(it.GetNext(), MPA_BSON_EOO);
}

}  // namespace
}  // namespace OznMpa
