// The rule library's identity mappings against the firewall module in
// process: a user's groups set, the map's size and entries read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_engine.h"
#include "lumofw/identity_api.h"
#include "lumofw/identity_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

using LibraryIdentityTest = LibraryEngineTest;

TEST_F(LibraryIdentityTest, MappingSetAndReadBack) {
  fwattr_sid user{}, groups[2]{};
  ASSERT_EQ(FW_SIDStringToBinary("S-1-5-21-7-8-1001", &user), 0u);
  ASSERT_EQ(FW_SIDStringToBinary("S-1-5-21-7-8-513", &groups[0]), 0u);
  ASSERT_EQ(FW_SIDStringToBinary("S-1-5-32-544", &groups[1]), 0u);
  CLumoFWCmdSetUid2SidMapping set(nullptr, FW_UID2SID_ADD, user, 42);
  set.addSid(groups, 2);
  std::vector<uint8_t> body;
  ASSERT_EQ(Run(set, body), 0u);

  CLumoFWCmdGetUid2SidMappingSize size(nullptr);
  ASSERT_EQ(Run(size, body), 0u);
  fw_uid2sid_map_head_ head;
  std::memcpy(&head, body.data(), sizeof head);
  EXPECT_EQ(head.entries, 1u);
  EXPECT_EQ(head.bytes, 92u + 2 * 72);

  CollectPrinted();
  CLumoFWCmdGetUid2SidMapping map(nullptr, head.bytes, head.entries);
  ASSERT_EQ(Run(map, body), 0u);
  map.checkCmdReply(body.data(), unsigned(body.size()));
  // The module keeps the groups in an order of its own.
  EXPECT_EQ(printed_.rfind("User ID : S-1-5-21-7-8-1001\nStatus : Active\nNoConn : 0\nCorrID : 42\n{\n", 0), 0u) << printed_;
  EXPECT_NE(printed_.find("    SID : S-1-5-21-7-8-513\n"), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("    SID : S-1-5-32-544\n"), std::string::npos) << printed_;
  EXPECT_EQ(printed_.size() - printed_.rfind("}\n"), 2u);
}

}  // namespace
}  // namespace lumo::testing
