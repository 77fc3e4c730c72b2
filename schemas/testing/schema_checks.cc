/*
 * Looks up generated messages by full name and runs tables of expectations over them with
 * reflection and hex text. The table checks build on two helpers, one that creates an empty
 * message and one that parses hex and encodes it again. Failures are reported through gtest, with
 * a trace naming the row.
 */
#include "schemas/testing/schema_checks.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "common/testing/hex.h"

namespace ozn::schema_testing {

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> NewMessage(const std::string& full_name) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (type == nullptr) {
    ADD_FAILURE() << "no generated message " << full_name;
    return nullptr;
  }
  // The factory's prototype is shared and constant; New() makes a separate instance that the
  // caller owns.
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

std::string Reencoded(const std::string& full_name, std::string_view hex) {
  auto message = NewMessage(full_name);
  // Malformed hex does not end up as "parse failed": FromHex throws before the parser runs.
  if (!message || !message->ParsePartialFromString(ozn::testing::FromHex(hex))) return "parse failed";
  return ozn::testing::ToHex(message->SerializePartialAsString(), " ");
}

void ExpectAbsentEnumReads(const std::vector<AbsentEnumRead>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    auto message = NewMessage(row.message);
    if (!message) continue;
    const pb::FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(row.field);
    // A failed assertion leaves the function and drops the remaining rows, while an unknown
    // message above skips just its own row.
    ASSERT_NE(nullptr, field);
    ASSERT_EQ(pb::FieldDescriptor::CPPTYPE_ENUM, field->cpp_type());
    EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
    // Reading an unset field gives its default, which in proto2 is the first declared value unless
    // the schema names another.
    EXPECT_EQ(row.number, message->GetReflection()->GetEnumValue(*message, field));
  }
}

void ExpectGoldens(const std::vector<Golden>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.hex, ozn::testing::ToHex(row.encode(), " "));
  }
}

void ExpectReparsed(const std::vector<Reparse>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.message) + " " + row.in);
    EXPECT_EQ(row.out, Reencoded(row.message, row.in));
    if (row.absent == nullptr) continue;
    auto message = NewMessage(row.message);
    if (!message) continue;
    // Unlike the partial parse in Reencoded, this one fails when a required field is missing.
    ASSERT_TRUE(message->ParseFromString(ozn::testing::FromHex(row.in)));
    const pb::FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(row.absent);
    ASSERT_NE(nullptr, field);
    EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
  }
}

}  // namespace ozn::schema_testing
