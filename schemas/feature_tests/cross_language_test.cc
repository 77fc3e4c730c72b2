// One filled message of each schema file, written by C++ and read, written
// back and printed by the Python runtime.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "schemas/testing/cross_language.h"

namespace {

void AddWithImports(const google::protobuf::FileDescriptor* file, std::set<std::string>& seen,
                    std::vector<std::string>& files) {
  if (!seen.insert(file->name()).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) AddWithImports(file->dependency(i), seen, files);
  files.push_back(file->name());
}

TEST(FeatureSchemasCrossLanguage, PythonAgreesOnOneMessageOfEachFile) {
  struct Case {
    const char* message;
    int depth;
  };
  const std::vector<Case> cases = {
      {"talvor.ozn.edge_services.LbVirtualServerMsg", 3},
      {"talvor.ozn.firewall.AddressSpecMsg", 3},
      {"talvor.ozn.vpn.ipsec.IpsecLocalEndpointMsg", 3},
      {"talvor.ozn.vpn.ipsec.IpsecVpnSessionMsg", 4},
      {"talvor.ozn.customer.TestMsg", 0},
      {"talvor.ozn.customer.TestMpUnifiedMsg", 3},
      {"talvor.ozn.support_bundle.BundleHostUnifiedMsg", 6},
      {"talvor.ozn.cli.VMHConnectionStateResponse", 0},
      {"talvor.ozn.cli.MetricResponseMsg", 1},
      {"talvor.ozn.lldp.LldpInterfacesRequestMsg", 4},
      {"talvor.ozn.lldp.LldpMpUnifiedMsg", 4},
  };
  std::vector<std::unique_ptr<google::protobuf::Message>> owned;
  std::vector<const google::protobuf::Message*> messages;
  std::set<std::string> seen;
  std::vector<std::string> files;
  for (const Case& c : cases) {
    owned.push_back(ozn::schema_testing::FilledMessage(c.message, c.depth));
    ASSERT_NE(nullptr, owned.back());
    messages.push_back(owned.back().get());
    AddWithImports(owned.back()->GetDescriptor()->file(), seen, files);
  }
  ozn::schema_testing::ExpectPythonAgrees(files, messages);
}

}  // namespace
