// Table-driven wire checks over the generated schema classes: a text form
// against its exact encoding, and out-of-range or foreign records that must
// survive a parse and be written back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "schemas/velkdb_tests/test_util.h"

namespace velkdb_test {

// A new message of the store package from the generated pool, or null.
inline std::unique_ptr<google::protobuf::Message> NewGenerated(std::string_view short_name) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string("talvor.ozn.velkdb.") + std::string(short_name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// `text` (text format) serializes to exactly `wire`, and `wire` parses back
// to the same message with nothing left over.
struct WireCase {
  const char* type;
  const char* text;
  std::string wire;
};

inline void ExpectWire(const WireCase& c) {
  SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
  auto built = NewGenerated(c.type);
  ASSERT_NE(built, nullptr) << "no generated type";
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, built.get()));
  EXPECT_EQ(Hex(built->SerializeAsString()), Hex(c.wire));
  auto parsed = NewGenerated(c.type);
  ASSERT_TRUE(parsed->ParseFromString(c.wire));
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*built, *parsed))
      << parsed->ShortDebugString();
}

// `wire` parses; `field` (a name of the message) does not take the record,
// the record stays among the unknown fields under the field's number, and the
// message writes `rewritten` (known fields first, then the unknown ones; empty
// means `wire` itself).
struct UnknownCase {
  const char* type;
  const char* field;
  std::string wire;
  std::string rewritten;
};

inline void ExpectUnknownKept(const UnknownCase& c) {
  namespace pb = google::protobuf;
  SCOPED_TRACE(std::string(c.type) + "." + c.field + " <- " + Hex(c.wire));
  auto m = NewGenerated(c.type);
  ASSERT_NE(m, nullptr) << "no generated type";
  const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
  ASSERT_NE(f, nullptr) << "no such field";
  ASSERT_TRUE(m->ParseFromString(c.wire));
  const pb::Reflection* r = m->GetReflection();
  if (f->is_repeated()) {
    EXPECT_EQ(r->FieldSize(*m, f), 0);
  } else {
    EXPECT_FALSE(r->HasField(*m, f));
  }
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(*m);
  bool found = false;
  for (int i = 0; i < unknown.field_count(); ++i) found |= unknown.field(i).number() == f->number();
  EXPECT_TRUE(found) << "record not among the unknown fields";
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(c.rewritten.empty() ? c.wire : c.rewritten));
}

// Length of a file's encoded descriptor as the generated code embeds it:
// the FileDescriptorProto without source info or JSON names.
inline size_t EncodedDescriptorSize(const google::protobuf::FileDescriptor* file) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto.ByteSizeLong();
}

}  // namespace velkdb_test
