// The rule library's connection-attribute and domain-mapping commands
// against a filter of the firewall module in process: values given to a
// connection made by frames are counted back, a user without a mapping is
// reported, and a domain's addresses reach the filter's VM.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cmd_bytes.h"
#include "library_engine.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/exceptions.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

class LibraryConnAttrTest : public LibraryEngineTest {
 protected:
  void SetUp() override {
    LibraryEngineTest::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
    Send(UdpFrame(out_, 10000, 53, {}), PF_OUT);
    ASSERT_EQ(States(), 1u);
  }
  static ::FWConnection_ Tuple() { return LumoFirewall::testing::Tuple4("10.0.0.1", 10000, "10.0.0.2", 53, 17, 2); }
  uint32_t Word(const std::vector<uint8_t>& body, size_t at) {
    uint32_t v;
    std::memcpy(&v, body.data() + at, 4);
    return v;
  }
  // The module's count and serialised size of the connection's values.
  std::pair<uint32_t, uint32_t> Info(CLumoFWCmdGetConnAttrInfo& cmd) {
    std::vector<uint8_t> body;
    EXPECT_EQ(Run(cmd, body), 0u);
    cmd.checkCmdReply(body.data(), unsigned(body.size()));
    return {Word(body, 52), Word(body, 56)};
  }
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
};

TEST_F(LibraryConnAttrTest, ValuesByIdAndByTupleCountedBack) {
  const uint64_t id = kif()->state_list.first->id;
  CLumoFWCmdSetConnAttr byId(nullptr, static_cast<unsigned long>(id), 0);
  byId.addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_PROCESS_HASH, 42ul, 0));
  byId.addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_PROCESS_HASH, 42ul, 0));
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(byId, body), 0u);
  EXPECT_NO_THROW(byId.checkCmdReply(body.data(), unsigned(body.size())));

  CLumoFWCmdSetConnAttr byTuple(nullptr, Tuple(), 0);
  byTuple.addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_PROCESS_HASH, 7ul, 0));
  ASSERT_EQ(Run(byTuple, body), 0u);

  CollectPrinted();
  CLumoFWCmdGetConnAttrInfo infoById(nullptr, static_cast<unsigned long>(id));
  // Two 18-byte values, each behind an 8-byte head, behind the set's 12.
  EXPECT_EQ(Info(infoById), std::make_pair(2u, 2 * 18u + 2 * 8 + 12));
  CLumoFWCmdGetConnAttrInfo infoByTuple(nullptr, Tuple());
  EXPECT_EQ(Info(infoByTuple).first, 2u);
  EXPECT_EQ(printed_, "attribute count : 2\nserialize size : 64\nattribute count : 2\nserialize size : 64\n");

  // A user the module has no mapping for: the reply says so.
  CLumoFWCmdSetConnAttr user(nullptr, static_cast<unsigned long>(id), 0);
  user.addAttribute(std::make_unique<CLumoFWL7Attribute>(FW_ATTR_USER_SID, std::string("S-1-5-21-1-2-1001"), 0));
  ASSERT_EQ(Run(user, body), 0u);
  try {
    user.checkCmdReply(body.data(), unsigned(body.size()));
    ADD_FAILURE() << "no refusal";
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 70u);
  }
}

TEST_F(LibraryConnAttrTest, DomainAddressesReachTheFiltersVm) {
  std::array<unsigned char, 16> vm;
  std::memcpy(vm.data(), kif()->vm_uuid, vm.size());
  CLumoFWCmdAddDomain2IPMapping map(nullptr, CLumoFWL7Attribute(FW_ATTR_FQDN, vm, "example.org", 0));
  for (const char* a : {"10.0.0.9", "10.0.0.3"}) {
    map.addAddress(std::unique_ptr<CLumoFWAddress>(CLumoFWAddressFactory::newFromString(FW_ADDR_IPV4, a)), 30);
  }
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(map, body), 0u);
  std::vector<uint8_t> counts(8, 0);
  uint32_t status = 0;
  ASSERT_EQ(LUMOToPFIoctl(glue_, 71, counts.data(), uint32_t(counts.size()), &status), 0u);
  EXPECT_EQ(Word(counts, 0), 2u) << "addresses";
  EXPECT_EQ(Word(counts, 4), 2u) << "their names";
}

}  // namespace
}  // namespace lumo::testing
