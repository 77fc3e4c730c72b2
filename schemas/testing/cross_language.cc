/*
 * Fills generated protobuf messages with values derived from field numbers and compares what C++
 * and Python make of them. A list of schema files becomes filled messages through the generated
 * pool, and the comparison borrows them as plain pointers while its caller keeps ownership. Its
 * steps share one temporary directory and depend on their order: protoc writes Python modules
 * there, C++ adds its binary and text cases with a manifest, and the Python script leaves its
 * results beside them for C++ to read. Mismatches surface as gtest failures, not as return values.
 */
#include "schemas/testing/cross_language.h"

#include <filesystem>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "schemas/testing/schema_checks.h"

namespace ozn::schema_testing {

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;
using ozn::testing::ReadFile;
using ozn::testing::WriteFile;
using pb::FieldDescriptor;

// The message's name within its file's package ("Outer.Inner").
std::string NameInFile(const pb::Descriptor* type) {
  // The extra 1 skips the dot after the package: with package "talvor.ozn" (10 characters),
  // "talvor.ozn.UuidMsg" is cut at 11 and gives "UuidMsg".
  const std::string& package = type->file()->package();
  return package.empty() ? type->full_name() : type->full_name().substr(package.size() + 1);
}

}  // namespace

// Works through reflection, so it needs no concrete type. Repeated fields are appended to, so a
// message that already holds entries ends with more than two. Within a oneof each write clears the
// member set before it, which leaves the last declared one.
void Fill(pb::Message& message, int depth) {
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    const int n = f->number();
    // Two map entries would share a key and fold into one.
    const int count = f->is_map() ? 1 : f->is_repeated() ? 2 : 1;
    // Reflection counts a map field as repeated, so its single entry goes through the Add calls
    // too.
    const bool add = f->is_repeated();
    for (int k = 0; k < count; ++k) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          add ? r->AddInt32(&message, f, -(n * 10 + k)) : r->SetInt32(&message, f, -(n * 10 + k));
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          // Widened before multiplying, since field 3 already gives -3000000021, which does not
          // fit in 32 bits.
          const int64_t v = -int64_t{n} * 1000000007 - k;
          add ? r->AddInt64(&message, f, v) : r->SetInt64(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          // Unsigned arithmetic, so large field numbers wrap around with a defined result instead
          // of overflowing.
          const uint32_t v = static_cast<uint32_t>(n) * 16777619u + k;
          add ? r->AddUInt32(&message, f, v) : r->SetUInt32(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          // The top byte sets bit 63, which a signed reading would turn negative. Field 3 with k =
          // 1 gives 0xfe00000000000301.
          const uint64_t v = (uint64_t{0xfe} << 56) | (static_cast<uint64_t>(n) << 8) | k;
          add ? r->AddUInt64(&message, f, v) : r->SetUInt64(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Quarters and halves are exact in binary, so neither text nor bytes depend on rounding.
          add ? r->AddDouble(&message, f, n + 0.25 + k) : r->SetDouble(&message, f, n + 0.25 + k);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          add ? r->AddFloat(&message, f, n + 0.5f + k) : r->SetFloat(&message, f, n + 0.5f + k);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          add ? r->AddBool(&message, f, (n + k) % 2 == 1) : r->SetBool(&message, f, (n + k) % 2 == 1);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          // The remainder picks a declared value by position, not by number: field 6 of a
          // four-value enumeration takes positions 2 and then 3.
          const auto* v = e->value((n + k) % e->value_count());
          add ? r->AddEnum(&message, f, v) : r->SetEnum(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes get a NUL, a byte that is invalid in UTF-8 and a newline; the explicit length 4
          // keeps the NUL from ending the literal. Strings stay valid UTF-8, and a second entry
          // adds quotes and a backslash that the text form must escape.
          const std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                                    ? std::string("b\0\xff\n", 4) + std::to_string(n + k)
                                    : "s\xc3\xa9" + std::to_string(n) + (k ? "\"q'\\" : "");
          add ? r->AddString(&message, f, v) : r->SetString(&message, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          pb::Message* sub = add ? r->AddMessage(&message, f) : r->MutableMessage(&message, f);
          // The depth limit ends the recursion for message types that contain themselves.
          if (depth > 0) Fill(*sub, depth - 1);
          break;
        }
      }
    }
  }
}

void ExpectPythonAgrees(const std::vector<std::string>& schema_files, const std::vector<const pb::Message*>& messages,
                        const PythonPeerOptions& options) {
  // Without messages the loops below would compare nothing and the test would pass.
  ASSERT_FALSE(messages.empty());
  ozn::testing::TempDir dir("schema-xlang");
  const fs::path py = dir / "py";
  fs::create_directories(py);

  std::vector<std::string> protoc = {OZN_PROTOC, std::string("-I") + OZN_SCHEMA_ROOT};
  for (const auto& path : options.import_paths) protoc.push_back("-I" + path);
  protoc.push_back("--python_out=" + py.string());
  protoc.insert(protoc.end(), schema_files.begin(), schema_files.end());
  const auto generated = ozn::testing::RunProcess(protoc);
  ASSERT_TRUE(generated.ok()) << generated.Describe();

  std::string manifest;
  std::vector<std::string> texts;
  for (size_t i = 0; i < messages.size(); ++i) {
    const pb::Message& m = *messages[i];
    std::string text;
    ASSERT_TRUE(pb::TextFormat::PrintToString(m, &text)) << m.GetTypeName();
    const std::string base = dir.file("case" + std::to_string(i));
    WriteFile(base + ".bin", m.SerializeAsString());
    WriteFile(base + ".txt", text);
    // One tab-separated line per case: schema file, message name without its package, and the path
    // stem to which both sides add their suffixes.
    manifest += m.GetDescriptor()->file()->name() + "\t" + NameInFile(m.GetDescriptor()) + "\t" + base + "\n";
    texts.push_back(std::move(text));
  }
  WriteFile(dir / "manifest", manifest);

  // The pure-Python runtime, so that no C++ code of the protobuf library takes
  // part on the other side.
  ozn::testing::ProcessOptions python_options;
  python_options.env = {{"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python"}};
  // The -B flag stops Python from writing bytecode files.
  const auto peer = ozn::testing::RunProcess(
      {OZN_PYTHON3, "-B", OZN_CROSS_LANGUAGE_SCRIPT, py.string(), dir.file("manifest"), options.checks_script},
      python_options);
  ASSERT_TRUE(peer.ok()) << peer.Describe();
  // Individual mismatches found by the script arrive here, one per line, apart from its exit
  // status checked above.
  std::istringstream failures(ReadFile(dir / "manifest.failures"));
  for (std::string line; std::getline(failures, line);) ADD_FAILURE() << "Python check failed: " << line;

  for (size_t i = 0; i < messages.size(); ++i) {
    const pb::Message& m = *messages[i];
    SCOPED_TRACE(m.GetTypeName());
    const std::string base = dir.file("case" + std::to_string(i));
    EXPECT_EQ(texts[i], ReadFile(base + ".py.txt"));
    const std::string mine = m.SerializeAsString();
    for (const char* suffix : {".py.bin", ".pytext.bin"}) {
      const std::string theirs = ReadFile(base + suffix);
      EXPECT_EQ(mine, theirs) << suffix;
      std::unique_ptr<pb::Message> back(m.New());
      // Parsed even when the byte comparison has failed, which shows whether the content differs
      // or just its encoding.
      ASSERT_TRUE(back->ParseFromString(theirs)) << suffix;
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, m)) << suffix;
    }
  }
}

std::unique_ptr<pb::Message> FilledMessage(const std::string& full_name, int depth) {
  auto message = NewMessage(full_name);
  if (message) Fill(*message, depth);
  return message;
}

std::vector<std::unique_ptr<pb::Message>> FilledMessagesOf(const std::vector<std::string>& schema_files) {
  std::vector<std::unique_ptr<pb::Message>> messages;
  for (const auto& name : schema_files) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      ADD_FAILURE() << "no generated schema file " << name;
      // A missing file fails the test, but the remaining files are still filled.
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(FilledMessage(file->message_type(i)->full_name()));
    }
  }
  return messages;
}

void ExpectPythonAgreesOnFiles(const std::vector<std::string>& schema_files, const PythonPeerOptions& options) {
  // Must outlive the call below, because `messages` holds bare pointers into it.
  const auto owned = FilledMessagesOf(schema_files);
  std::vector<const pb::Message*> messages;
  for (const auto& m : owned) {
    // A message that could not be created is null here and has already been reported; the
    // comparison dereferences each pointer it gets.
    if (m) messages.push_back(m.get());
  }
  ExpectPythonAgrees(schema_files, messages, options);
}

}  // namespace ozn::schema_testing
