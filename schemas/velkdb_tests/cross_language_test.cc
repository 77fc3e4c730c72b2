// C++ and Python agree on every schema file: for one object per file (and its
// wrapper), C++ writes, python3-protobuf reads and writes back, and C++ reads
// the result; Python also builds the same object from its text form.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "schemas/velkdb_tests/schema_checker.h"
#include "schemas/velkdb_tests/test_util.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace {

namespace pb = google::protobuf;
using ::ozn::testing::OutputOrFail;
using ::ozn::testing::ProcessOptions;
using ::ozn::testing::ReadFile;
using velkdb_test::SchemaSet;

// Sets every field, with two elements per list and distinct values, down to a
// few levels of nesting.
void Fill(pb::Message* msg, int depth, int* counter) {
  const pb::Descriptor* d = msg->GetDescriptor();
  const pb::Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const int v = ++*counter;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(msg, f, -v) : r->SetInt32(msg, f, -v);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(msg, f, -v * 100000LL) : r->SetInt64(msg, f, -v * 100000LL);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(msg, f, v * 1000u) : r->SetUInt32(msg, f, v * 1000u);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(msg, f, v * 0x100000001ULL) : r->SetUInt64(msg, f, v * 0x100000001ULL);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(msg, f, v + 0.5) : r->SetDouble(msg, f, v + 0.5);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(msg, f, v + 0.25f) : r->SetFloat(msg, f, v + 0.25f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(msg, f, v % 2) : r->SetBool(msg, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          const auto* value = e->value(e->value_count() - 1 - (k % e->value_count()));
          f->is_repeated() ? r->AddEnum(msg, f, value) : r->SetEnum(msg, f, value);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string s = f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2) + std::to_string(v)
                                                                         : "s\xc3\xa9-" + std::to_string(v);
          f->is_repeated() ? r->AddString(msg, f, s) : r->SetString(msg, f, s);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth > 0) Fill(f->is_repeated() ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth - 1, counter);
          break;
      }
    }
  }
}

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

const char kPythonPeer[] = R"PY(
import importlib, sys
from google.protobuf import text_format
sys.path.insert(0, sys.argv[1])
for line in open(sys.argv[2]):
    name, module, message = line.split()
    cls = getattr(importlib.import_module(module), message)
    got = cls()
    got.ParseFromString(open(sys.argv[1] + "/" + name + ".cc.bin", "rb").read())
    from_text = text_format.Parse(open(sys.argv[1] + "/" + name + ".cc.txt", encoding="utf-8").read(), cls())
    if got != from_text:
        sys.exit(name + ": the binary and the text form differ in Python")
    open(sys.argv[1] + "/" + name + ".py.bin", "wb").write(got.SerializeToString())
    open(sys.argv[1] + "/" + name + ".pytext.bin", "wb").write(from_text.SerializeToString())
print("python peer done")
)PY";

TEST(CrossLanguage, OneObjectAndItsWrapperPerSchemaFile) {
  const auto& schema = SchemaSet::Get();
  const auto files = schema.SchemaFiles();
  ASSERT_FALSE(files.empty());
  velkdb_test::TempDir dir;

  // Python modules of every store file, generated here.
  std::vector<std::string> protoc = {OZN_PROTOC, "-I.", std::string("-I") + OZN_VELKDB_OPS_ROOT,
                                     "--python_out=" + dir.path().string(), "talvor/ozn/velkdb/velkdb_common.proto"};
  for (const auto* f : files) {
    std::string ops = f->name();
    ops.replace(ops.find("velkdb_schema_"), 14, "velkdb_ops_");
    protoc.push_back(f->name());
    protoc.push_back(ops);
  }
  ProcessOptions in_root;
  in_root.cwd = OZN_PROTO_ROOT;
  OutputOrFail(protoc, in_root);
  if (::testing::Test::HasFailure()) return;

  pb::DynamicMessageFactory factory(&schema.pool());
  struct Sample {
    std::string name;
    std::unique_ptr<pb::Message> msg;
  };
  std::vector<Sample> samples;
  std::string manifest;
  auto add = [&](const pb::Descriptor* d, bool wrapper) {
    Sample s{(wrapper ? "w_" : "o_") + d->name(), std::unique_ptr<pb::Message>(factory.GetPrototype(d)->New())};
    int counter = 0;
    wrapper ? Mark(s.msg.get(), 3, &counter) : Fill(s.msg.get(), 3, &counter);
    std::string module = d->file()->name();
    module = module.substr(0, module.size() - 6) + "_pb2";
    for (auto& c : module) c = c == '/' ? '.' : c;
    manifest += s.name + " " + module + " " + d->name() + "\n";
    std::string text;
    ASSERT_TRUE(pb::TextFormat::PrintToString(*s.msg, &text));
    dir.Write(s.name + ".cc.bin", s.msg->SerializeAsString());
    dir.Write(s.name + ".cc.txt", text);
    samples.push_back(std::move(s));
  };
  for (const auto* f : files) {
    const pb::Descriptor* object = nullptr;
    for (int m = 0; m < f->message_type_count() && !object; ++m) {
      if (f->message_type(m)->options().HasExtension(talvor::ozn::velkdb::object_type_id)) object = f->message_type(m);
    }
    ASSERT_NE(object, nullptr) << f->name() << " has no store object";
    add(object, false);
    const auto* wrapper = schema.Message(velkdb_test::WrapperName(object->name()));
    ASSERT_NE(wrapper, nullptr);
    add(wrapper, true);
  }
  dir.Write("manifest", manifest);
  const std::string peer = dir.Write("peer.py", kPythonPeer);
  OutputOrFail({OZN_PYTHON3, peer, dir.path().string(), dir.file("manifest")});
  if (::testing::Test::HasFailure()) return;

  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string mine = s.msg->SerializeAsString();
    for (const char* suffix : {".py.bin", ".pytext.bin"}) {
      const std::string theirs = ReadFile(dir / (s.name + suffix));
      EXPECT_EQ(theirs, mine) << suffix;
      std::unique_ptr<pb::Message> back(s.msg->New());
      ASSERT_TRUE(back->ParseFromString(theirs));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *s.msg)) << suffix;
    }
  }
}

}  // namespace
