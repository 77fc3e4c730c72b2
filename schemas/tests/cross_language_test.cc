// Messages written by the C++ libraries are read by the Python runtime and
// the other way round, for every message of every schema file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "schemas/tests/schema_files.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets every field (two entries for repeated ones) to a value derived from
// its number, nesting messages a few levels deep.
void Fill(Message& message, int depth) {
  const Descriptor* type = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    const int n = f->number();
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const bool add = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          add ? r->AddInt32(&message, f, -(n * 10 + k)) : r->SetInt32(&message, f, -(n * 10 + k));
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          int64_t v = -int64_t{n} * 1000000007 - k;
          add ? r->AddInt64(&message, f, v) : r->SetInt64(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          uint32_t v = static_cast<uint32_t>(n) * 16777619u + k;
          add ? r->AddUInt32(&message, f, v) : r->SetUInt32(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          uint64_t v = (uint64_t{0xfe} << 56) | (static_cast<uint64_t>(n) << 8) | k;
          add ? r->AddUInt64(&message, f, v) : r->SetUInt64(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE:
          add ? r->AddDouble(&message, f, n + 0.25 + k) : r->SetDouble(&message, f, n + 0.25 + k);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          add ? r->AddFloat(&message, f, n + 0.5f) : r->SetFloat(&message, f, n + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          add ? r->AddBool(&message, f, (n + k) % 2 == 1) : r->SetBool(&message, f, (n + k) % 2 == 1);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          const auto* v = e->value((n + k) % e->value_count());
          add ? r->AddEnum(&message, f, v) : r->SetEnum(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                               ? std::string("b\0\xff\n", 4) + std::to_string(n + k)
                               : "s" + std::to_string(n) + (k ? "\"q'\\" : "");
          add ? r->AddString(&message, f, v) : r->SetString(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          Message* sub = add ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
          if (depth < 3) Fill(*sub, depth + 1);
          break;
        }
      }
    }
  }
}

class SchemaCrossLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "schemas-xlang-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    fs::create_directories(dir_ / "py");
    fs::create_directories(dir_ / "cases");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static int Run(const std::string& command) { return std::system(command.c_str()); }

  fs::path dir_;
};

TEST_F(SchemaCrossLanguageTest, PythonReadsAndWritesWhatCxxDoes) {
  std::string protoc = std::string("'") + OZN_PROTOC + "' -I'" + OZN_SCHEMA_ROOT + "' --python_out='" +
                       (dir_ / "py").string() + "'";
  for (const char* file : ozn::schema_test::kSchemaFiles) protoc += std::string(" '") + file + "'";
  ASSERT_EQ(0, Run(protoc)) << protoc;

  struct Written {
    const Descriptor* type;
    std::string bytes;
    std::string text;
  };
  std::vector<Written> written;
  std::ofstream manifest(dir_ / "manifest");
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(nullptr, file) << name;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* type = file->message_type(i);
      std::unique_ptr<Message> message(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      Fill(*message, 0);
      Written w{type, message->SerializeAsString(), ""};
      ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*message, &w.text));
      const fs::path base = dir_ / "cases" / type->full_name();
      std::ofstream(base.string() + ".bin", std::ios::binary) << w.bytes;
      std::ofstream(base.string() + ".txt") << w.text;
      manifest << name << '\t' << type->name() << '\t' << base.string() << ".bin\t" << base.string()
               << ".txt\n";
      written.push_back(std::move(w));
    }
  }
  manifest.close();
  ASSERT_GT(written.size(), 100u);

  const fs::path result = dir_ / "result.json";
  // The pure-Python runtime, so that no C++ code of the protobuf library
  // takes part in the other side.
  std::string python = std::string("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python '") + OZN_PYTHON3 + "' '" + OZN_CROSS_LANGUAGE_SCRIPT + "' '" +
                       (dir_ / "py").string() + "' '" + (dir_ / "manifest").string() + "' '" +
                       result.string() + "'";
  ASSERT_EQ(0, Run(python)) << python;

  boost::property_tree::ptree tree;
  boost::property_tree::read_json(result.string(), tree);
  for (const auto& failure : tree.get_child("failures")) {
    ADD_FAILURE() << "Python descriptor check failed: " << failure.second.data();
  }
  const auto& cases = tree.get_child("cases");
  for (const Written& w : written) {
    SCOPED_TRACE(w.type->full_name());
    // Full names hold dots, which the tree would take for paths.
    auto found = cases.find(w.type->full_name());
    ASSERT_NE(cases.not_found(), found);
    const auto& c = found->second;
    EXPECT_EQ(w.text, c.get<std::string>("text"));

    std::string hex;
    for (unsigned char ch : w.bytes) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 0xf];
    }
    EXPECT_EQ(hex, c.get<std::string>("reserialized"));
    EXPECT_EQ(hex, c.get<std::string>("from_text"));

    // Bytes that Python wrote from the text parse back into the same message here.
    std::string from_python;
    const std::string py_hex = c.get<std::string>("from_text");
    for (size_t i = 0; i + 1 < py_hex.size(); i += 2) {
      from_python += static_cast<char>(std::stoi(py_hex.substr(i, 2), nullptr, 16));
    }
    std::unique_ptr<Message> parsed(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(w.type)->New());
    ASSERT_TRUE(parsed->ParseFromString(from_python));
    std::string reparsed_text;
    google::protobuf::TextFormat::PrintToString(*parsed, &reparsed_text);
    EXPECT_EQ(w.text, reparsed_text);
  }
}

}  // namespace
