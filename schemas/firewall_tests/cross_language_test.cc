// The Python runtime reads and writes the firewall and traceflow messages as
// the C++ libraries do: one message per schema file, filled deep enough to
// reach the file's other messages.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/testing/cross_language.h"

namespace {

TEST(FirewallSchemaCrossLanguage, PythonAgreesOnOneMessagePerFile) {
  struct Row {
    const char* file;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"talvor/ozn/firewall/firewall_common.proto", "talvor.ozn.firewall.UrlCategorizationDataResponseMsg"},
      {"talvor/ozn/firewall/firewall_lcp.proto", "talvor.ozn.firewall.LcpFirewallUpdateMsg"},
      {"talvor/ozn/firewall/application_firewall_enums.proto", nullptr},
      {"talvor/ozn/firewall/application_firewall.proto", "talvor.ozn.firewall.AppMsg"},
      {"talvor/ozn/traceflow/traceflow.proto", "talvor.ozn.traceflow.TraceflowMsg"},
      {"talvor/ozn/traceflow/traceflow_services.proto", "talvor.ozn.traceflow.TraceflowMpUnifiedMsg"},
  };
  // With the files they import, for the Python modules.
  std::vector<std::string> files = {
      "talvor/ozn/core_field_options.proto", "talvor/ozn/core_types.proto", "talvor/ozn/rpc/service_options.proto",
      "talvor/ozn/messaging/appinit/mpa.proto", "talvor/ozn/messaging/control_header_unified_messaging.proto",
      "talvor/ozn/messaging/generic_unified_messaging.proto"};
  std::vector<std::unique_ptr<google::protobuf::Message>> owned;
  std::vector<const google::protobuf::Message*> messages;
  for (const auto& row : rows) {
    files.push_back(row.file);
    if (row.message == nullptr) continue;  // enumerations only: read through AppMsg
    owned.push_back(ozn::schema_testing::FilledMessage(row.message, 6));
    ASSERT_NE(nullptr, owned.back().get()) << row.message;
    EXPECT_EQ(row.file, owned.back()->GetDescriptor()->file()->name());
    messages.push_back(owned.back().get());
  }
  ozn::schema_testing::PythonPeerOptions options;
  options.checks_script = OZN_FIREWALL_PYTHON_CHECKS;
  ozn::schema_testing::ExpectPythonAgrees(files, messages, options);
}

}  // namespace
