// Customer vertical, support bundle, command-line and LLDP messages on
// the wire: golden encodings and values the parser does not take.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "schemas/feature_tests/wire_cases.h"
#include "talvor/ozn/cli/metrics-cli.pb.h"
#include "talvor/ozn/cli/nodeproxyd-cli.pb.h"
#include "talvor/ozn/customer/customer_service.pb.h"
#include "talvor/ozn/lldp/lldp_service.pb.h"
#include "talvor/ozn/support_bundle/support_bundle.pb.h"

namespace {

namespace cli = talvor::ozn::cli;
namespace customer = talvor::ozn::customer;
namespace lldp = talvor::ozn::lldp;
namespace sb = talvor::ozn::support_bundle;
using ozn::feature_tests::FromHex;
using ozn::feature_tests::Make;
using ozn::feature_tests::ToHex;

TEST(FeatureSchemasWire, GoldenEncodings) {
  const std::string status_request_type = "com.talvor.ozn.support_bundle.BundleStatusRequestMsg";
  ozn::feature_tests::ExpectGolden({
      {"test payload", [] {
         auto m = Make<customer::TestMsg>();
         m->set_content("abc");
         return m;
       }, "0a 03 61 62 63"},
      {"union carrying only the second payload", [] {
         auto m = Make<customer::TestMpUnifiedMsg>();
         m->mutable_msg3();
         return m;
       }, "2a 00"},
      {"status request in its union", [status_request_type] {
         auto m = Make<sb::BundleHostUnifiedMsg>();
         m->mutable_msg2()->set_generateid("abc");
         m->set_objecttype(status_request_type);
         return m;
       }, "12 05 0a 03 61 62 63 2a 34"
          " 63 6f 6d 2e 74 61 6c 76 6f 72 2e 6f 7a 6e 2e 73 75 70 70 6f 72 74 5f 62 75 6e 64 6c 65 2e"
          " 42 75 6e 64 6c 65 53 74 61 74 75 73 52 65 71 75 65 73 74 4d 73 67"},
      {"file server fields in number order", [] {
         auto m = Make<sb::FileServerInfoMsg>();
         m->set_targetdirectorypath("/");
         m->mutable_protocol()->set_filetransferprotocol(sb::SCP);
         m->set_port(22);
         m->set_server("s");
         return m;
       }, "0a 01 73 28 16 32 02 08 02 52 01 2f"},
      {"two controllers in order", [] {
         auto m = Make<cli::AllVURUuidResponse>();
         m->add_response("b");
         m->add_response("a");
         return m;
       }, "0a 01 62 0a 01 61"},
      {"no controllers", [] { return Make<cli::AllVURUuidResponse>(); }, ""},
      {"empty prefix is present", [] {
         auto m = Make<cli::MetricRequestMsg>();
         m->set_prefix("");
         return m;
       }, "0a 00"},
      {"metrics keep their order", [] {
         auto m = Make<cli::MetricResponseMsg>();
         auto* first = m->add_metric();
         first->set_key("/b");
         first->set_value("1");
         m->add_metric()->set_key("/a");
         return m;
       }, "0a 07 0a 02 2f 62 12 01 31 0a 04 0a 02 2f 61"},
      {"capabilities as a list of bits", [] {
         auto m = Make<lldp::LldpNeighborMsg>();
         m->add_caps(lldp::LldpNeighborMsg::SYSTEM_CAP_BRIDGE);
         m->add_caps(lldp::LldpNeighborMsg::SYSTEM_CAP_ROUTER);
         return m;
       }, "30 04 30 10"},
      {"no interfaces", [] { return Make<lldp::LldpInterfacesMsg>(); }, ""},
      {"union holding only its type id", [] {
         auto m = Make<lldp::LldpMpUnifiedMsg>();
         m->set_objecttype("com.talvor.ozn.lldp.LldpInterfacesMsg");
         return m;
       }, "1a 25 63 6f 6d 2e 74 61 6c 76 6f 72 2e 6f 7a 6e 2e 6c 6c 64 70 2e"
          " 4c 6c 64 70 49 6e 74 65 72 66 61 63 65 73 4d 73 67"},
  });
}

TEST(FeatureSchemasWire, ValuesNotTakenAreKeptAndWrittenLast) {
  ozn::feature_tests::ExpectReread({
      {"talvor.ozn.customer.TestHostUnifiedMsg", "2a 02 0a 00", "", "", "2a 02 0a 00"},
      {"talvor.ozn.support_bundle.BundleStatusResponseMsg", "10 04", "status", "", "10 04"},
      {"talvor.ozn.support_bundle.BundleStatusResponseMsg", "10 19", "", "status: GENERATION_IO_ERROR", "10 19"},
      {"talvor.ozn.support_bundle.BundleGenerationRequestMsg", "22 01 78 28 01", "", "", "22 01 78 28 01"},
      {"talvor.ozn.cli.VMHConnectionStateResponse", "08 05", "response", "", "08 05"},
      {"talvor.ozn.cli.VMHStateResponse", "08 06", "response", "", "08 06"},
      {"talvor.ozn.lldp.LldpNeighborMsg", "32 02 04 10", "", "caps: SYSTEM_CAP_BRIDGE caps: SYSTEM_CAP_ROUTER",
       "30 04 30 10"},
      // 20 is bridge and router as a mask, which the list does not take.
      {"talvor.ozn.lldp.LldpNeighborMsg", "30 03 38 14", "caps", "", "30 03 38 14"},
      {"talvor.ozn.lldp.LldpNeighborMsg", "40 03", "mgmt_addr_type", "", "40 03"},
      {"talvor.ozn.lldp.LldpInterfacesRequestMsg", "08 00", "type", "", "08 00"},
  });
}

TEST(FeatureSchemasWire, EmptyInputParsesAsEmptyMessage) {
  for (google::protobuf::Message* m : std::initializer_list<google::protobuf::Message*>{
           new customer::TestMsg, new customer::TestUnhandledMsg, new customer::TestMpUnifiedMsg,
           new customer::TestHostUnifiedMsg, new sb::BundleHostUnifiedMsg, new cli::VMHStateRequest,
           new lldp::LldpHostUnifiedMsg}) {
    std::unique_ptr<google::protobuf::Message> owned(m);
    SCOPED_TRACE(m->GetTypeName());
    EXPECT_TRUE(m->ParseFromString(""));
    EXPECT_EQ("", m->SerializeAsString());
  }
  // A union member that does not parse fails the union.
  lldp::LldpHostUnifiedMsg host;
  EXPECT_FALSE(host.ParseFromString(FromHex("0a 01 08")));
  cli::MetricResponseMsg response;
  EXPECT_FALSE(response.ParseFromString(FromHex("0a 02 0a 05")));
}

}  // namespace
