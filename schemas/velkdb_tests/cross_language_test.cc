// C++ and Python agree on every schema file: for one object per file (and its
// wrapper), C++ writes, python3-protobuf reads and writes back, and C++ reads
// the result; Python also builds the same object from its text form.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include "schemas/testing/cross_language.h"
#include "schemas/velkdb_tests/schema_checker.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace {

namespace pb = google::protobuf;
using velkdb_test::SchemaSet;

// Marks every field of a wrapper, nested wrappers included.
void Mark(pb::Message* w, int depth, int* counter) {
  const pb::Descriptor* d = w->GetDescriptor();
  const pb::Reflection* r = w->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    pb::Message* sub = f->is_repeated() ? r->AddMessage(w, f) : r->MutableMessage(w, f);
    if (sub->GetDescriptor()->name() == "OpMsg") {
      const int op = 1 + (++*counter % 16);
      sub->GetReflection()->SetEnumValue(sub, sub->GetDescriptor()->FindFieldByName("op"), op);
      if (op == 9 || op == 12) sub->GetReflection()->SetUInt32(sub, sub->GetDescriptor()->FindFieldByName("index"), 3);
    } else if (depth > 0) {
      Mark(sub, depth - 1, counter);
    }
  }
}

TEST(CrossLanguage, OneObjectAndItsWrapperPerSchemaFile) {
  const auto& schema = SchemaSet::Get();
  const auto files = schema.SchemaFiles();
  ASSERT_FALSE(files.empty());

  std::vector<std::string> schema_files = {"talvor/ozn/velkdb/velkdb_common.proto"};
  pb::DynamicMessageFactory factory(&schema.pool());
  std::vector<std::unique_ptr<pb::Message>> samples;
  for (const auto* f : files) {
    std::string ops = f->name();
    ops.replace(ops.find("velkdb_schema_"), 14, "velkdb_ops_");
    schema_files.push_back(f->name());
    schema_files.push_back(ops);

    const pb::Descriptor* object = nullptr;
    for (int m = 0; m < f->message_type_count() && !object; ++m) {
      if (f->message_type(m)->options().HasExtension(talvor::ozn::velkdb::object_type_id)) object = f->message_type(m);
    }
    ASSERT_NE(object, nullptr) << f->name() << " has no store object";
    samples.emplace_back(factory.GetPrototype(object)->New());
    ozn::schema_testing::Fill(*samples.back(), 3);
    const auto* wrapper = schema.Message(velkdb_test::WrapperName(object->name()));
    ASSERT_NE(wrapper, nullptr);
    samples.emplace_back(factory.GetPrototype(wrapper)->New());
    int counter = 0;
    Mark(samples.back().get(), 3, &counter);
  }
  std::vector<const pb::Message*> messages;
  for (const auto& s : samples) messages.push_back(s.get());
  ozn::schema_testing::PythonPeerOptions options;
  options.import_paths = {OZN_VELKDB_OPS_ROOT};
  ozn::schema_testing::ExpectPythonAgrees(schema_files, messages, options);
}

}  // namespace
