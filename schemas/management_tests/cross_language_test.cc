// The Python runtime reads and writes the management-area messages as the
// C++ libraries do: one message per schema file, filled deep enough to
// reach the file's other messages.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/testing/cross_language.h"

namespace {

TEST(ManagementSchemaCrossLanguage, PythonAgreesOnOneMessagePerFile) {
  struct Row {
    const char* file;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"talvor/ozn/ida/inventory_discovery_message.proto", "talvor.ozn.ida.IdaMpUnifiedMsg"},
      {"talvor/ozn/sha/sha.proto", "talvor.ozn.sha.ShaReportHostUnifiedMsg"},
      {"talvor/ozn/platform_management/common.proto", nullptr},  // enumeration only: read through central_cli
      {"talvor/ozn/platform_management/audit_log.proto", "talvor.ozn.platform_management.AuditLogGenerationRequestMsg"},
      {"talvor/ozn/platform_management/central_api.proto", "talvor.ozn.platform_management.CentralApiResponseMsg"},
      {"talvor/ozn/platform_management/central_cli.proto", "talvor.ozn.platform_management.CentralCliStatusResponseMsg"},
      {"talvor/ozn/platform_management/platform_client_services.proto",
       "talvor.ozn.platform_management.PlatformMgmtHostUnifiedMsg"},
      {"talvor/ozn/sfhc/service_fabric_message.proto", "talvor.ozn.sfhc.SfhcHostUnifiedMsg"},
  };
  // With the files they import, for the Python modules.
  std::vector<std::string> files = {
      "talvor/ozn/core_field_options.proto", "talvor/ozn/core_types.proto", "talvor/ozn/messaging/appinit/mpa.proto",
      "talvor/ozn/messaging/control_header_unified_messaging.proto",
      "talvor/ozn/messaging/generic_unified_messaging.proto"};
  std::vector<std::unique_ptr<google::protobuf::Message>> owned;
  std::vector<const google::protobuf::Message*> messages;
  for (const auto& row : rows) {
    files.push_back(row.file);
    if (row.message == nullptr) continue;
    owned.push_back(ozn::schema_testing::FilledMessage(row.message, 7));
    ASSERT_NE(nullptr, owned.back().get()) << row.message;
    EXPECT_EQ(row.file, owned.back()->GetDescriptor()->file()->name());
    messages.push_back(owned.back().get());
  }
  ozn::schema_testing::PythonPeerOptions options;
  options.checks_script = OZN_MANAGEMENT_PYTHON_CHECKS;
  ozn::schema_testing::ExpectPythonAgrees(files, messages, options);
}

}  // namespace
