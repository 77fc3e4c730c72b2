// The rule library's identity mappings against the firewall module in
// process: a user's groups set, the map's size and entries read back.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_fixture.h"
#include "lumo2pf/lumo2pf.h"
#include "lumofw/identity_api.h"
#include "lumofw/identity_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

std::string g_map;

void Collect(void*, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_map += line;
}

class LibraryIdentityTest : public EngineFixture {
 protected:
  void TearDown() override {
    FW_SetLibPrettyPrinting(nullptr, nullptr);
    EngineFixture::TearDown();
  }
  uint32_t Run(CLumoFWCmd& cmd, std::vector<uint8_t>& body) {
    body.assign(cmd.getMsgSize(), 0xcc);
    unsigned written = 0;
    EXPECT_TRUE(cmd.writeCmdBody(body.data(), unsigned(body.size()), &written, 0));
    uint32_t status = 0;
    LUMOToPFIoctl(glue_, uint32_t(cmd.getCommand()), body.data(), uint32_t(body.size()), &status);
    return status;
  }
};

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

  FW_SetLibPrettyPrinting(Collect, nullptr);
  CLumoFWCmdGetUid2SidMapping map(nullptr, head.bytes, head.entries);
  ASSERT_EQ(Run(map, body), 0u);
  map.checkCmdReply(body.data(), unsigned(body.size()));
  // The module keeps the groups in an order of its own.
  EXPECT_EQ(g_map.rfind("User ID : S-1-5-21-7-8-1001\nStatus : Active\nNoConn : 0\nCorrID : 42\n{\n", 0), 0u) << g_map;
  EXPECT_NE(g_map.find("    SID : S-1-5-21-7-8-513\n"), std::string::npos) << g_map;
  EXPECT_NE(g_map.find("    SID : S-1-5-32-544\n"), std::string::npos) << g_map;
  EXPECT_EQ(g_map.size() - g_map.rfind("}\n"), 2u);
}

}  // namespace
}  // namespace lumo::testing
