// Every top-level message of these schema files, filled from end to end, is
// read and written back by the Python runtime, and its options and explicit
// defaults read the same there.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/host_tests/host_schema_files.h"
#include "schemas/testing/cross_language.h"

namespace {

using ozn::host_schema_test::ImportedSchemaFiles;
using ozn::host_schema_test::OwnSchemaFiles;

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

  std::vector<std::string> files = own;
  for (const auto& file : ImportedSchemaFiles()) files.push_back(file);
  ozn::schema_testing::PythonPeerOptions options;
  options.checks_script = OZN_HOST_PYTHON_CHECKS;
  ozn::schema_testing::ExpectPythonAgrees(files, messages, options);
}

}  // namespace
