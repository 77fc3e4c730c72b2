// Table-driven wire checks shared by the edge-services and feature tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "common/testing/hex.h"

namespace ozn::feature_tests {

using ozn::testing::FromHex;
using ozn::testing::ToHex;

template <typename T>
std::unique_ptr<T> Make() {
  return std::make_unique<T>();
}

// A message built through its generated accessors and the bytes it must
// encode to; the bytes must also parse back to the same message.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* hex;
};

inline void ExpectGolden(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> built = c.build();
    const std::string bytes = built->SerializeAsString();
    EXPECT_EQ(ToHex(bytes, " "), ToHex(FromHex(c.hex), " "));
    std::unique_ptr<google::protobuf::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(parsed->SerializeAsString(), bytes);
    EXPECT_EQ(parsed->ShortDebugString(), built->ShortDebugString());
  }
}

// Bytes that a message of `type` does not take as they stand: after parsing,
// `field` (when named) is absent and every field the message holds shows in
// `text`; writing it again gives `out`, the untaken values after the known
// fields.
struct RereadCase {
  const char* type;
  const char* in;
  const char* field;
  const char* text;
  const char* out;
};

inline void ExpectReread(const std::vector<RereadCase>& cases) {
  for (const RereadCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " <- " + c.in);
    const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(nullptr, type);
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(message->ParseFromString(FromHex(c.in)));
    if (*c.field) {
      const auto* field = type->FindFieldByName(c.field);
      ASSERT_NE(nullptr, field);
      const auto* reflection = message->GetReflection();
      EXPECT_EQ(0, field->is_repeated() ? reflection->FieldSize(*message, field)
                                        : int{reflection->HasField(*message, field)});
    }
    // Known fields only: the unknown set prints by number in the debug text.
    std::unique_ptr<google::protobuf::Message> known(message->New());
    known->CopyFrom(*message);
    known->DiscardUnknownFields();
    EXPECT_EQ(known->ShortDebugString(), c.text);
    EXPECT_EQ(ToHex(message->SerializeAsString(), " "), ToHex(FromHex(c.out), " "));
  }
}

}  // namespace ozn::feature_tests
