// Every top-level message of these schema files, filled from end to end, is
// read and written back by the Python runtime, and its options and explicit
// defaults read the same there.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include "schemas/host_tests/host_schema_files.h"
#include "schemas/testing/cross_language.h"

namespace {

using google::protobuf::FileDescriptor;
using ozn::host_schema_test::OwnSchemaFiles;

// The files and everything they import, imports first, as registered.
std::vector<std::string> WithImports(const std::vector<std::string>& files) {
  std::vector<std::string> ordered;
  std::set<std::string> seen;
  auto visit = [&](auto& self, const FileDescriptor* file) -> void {
    if (file == nullptr || !seen.insert(file->name()).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) self(self, file->dependency(i));
    ordered.push_back(file->name());
  };
  for (const auto& name : files) {
    const FileDescriptor* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(nullptr, file) << name;
    visit(visit, file);
  }
  return ordered;
}

TEST(HostSchemaCrossLanguageTest, PythonReadsAndWritesWhatCxxDoes) {
  for (const auto* type : ozn::host_schema_test::OneMessagePerLibrary()) ASSERT_NE(nullptr, type);
  const std::vector<std::string> own = OwnSchemaFiles();
  auto filled = ozn::schema_testing::FilledMessagesOf(own);
  ASSERT_GT(filled.size(), 200u);
  // Records with required fields sit deeper than the default fill reaches
  // (host switch, profiles, adaptive records, allocations): fill those on.
  for (auto& message : filled) {
    for (int depth = 4; !message->IsInitialized() && depth <= 8; ++depth) {
      message = ozn::schema_testing::FilledMessage(message->GetDescriptor()->full_name(), depth);
    }
    ASSERT_TRUE(message->IsInitialized()) << message->GetDescriptor()->full_name();
  }
  std::vector<const google::protobuf::Message*> messages;
  for (const auto& message : filled) messages.push_back(message.get());

  ozn::schema_testing::PythonPeerOptions options;
  options.checks_script = OZN_HOST_PYTHON_CHECKS;
  ozn::schema_testing::ExpectPythonAgrees(WithImports(own), messages, options);
}

}  // namespace
