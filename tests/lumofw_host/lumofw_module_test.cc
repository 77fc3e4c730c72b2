// The rule library's device channel against the module itself: a message
// for the whole module goes through and is answered, one for a filter the
// module does not have comes back as a missing port.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumofw/exceptions.h"
#include "lumofw/fw_records.h"
#include "lumofw/io_channel.h"
#include "lumofw/msgbuf.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// One command of `code` with a 4-byte body.
std::vector<uint8_t> Message(uint16_t code, const uint8_t (&body)[4]) {
  std::vector<uint8_t> m(LUMO_MSG_HDR_SIZE + LUMO_CMD_HDR_SIZE + 4);
  lumo_msg_hdr_ h{};
  CLumoFWSimpleMsgBuf().initMsgHeader(&h);
  h.bodyLength = uint32_t(m.size() - LUMO_MSG_HDR_SIZE);
  h.count = 1;
  memcpy(m.data(), &h, sizeof h);
  lumo_cmd_hdr_ c{4, code, 0, 0};
  memcpy(m.data() + LUMO_MSG_HDR_SIZE, &c, sizeof c);
  memcpy(m.data() + LUMO_MSG_HDR_SIZE + LUMO_CMD_HDR_SIZE, body, 4);
  return m;
}

class LumoRuleLibTest : public hxk::testing::HostFixture {};

TEST_F(LumoRuleLibTest, TheLibrarysMessagesReachTheModule) {
  Load("ozn-lumo");
  CLumoFWIOChannelIOCTL channel("/dev/ozn-lumo");
  // The log level of the control path (component 2) to 6.
  std::vector<uint8_t> level = Message(32, {2, 0, 0, 6});
  EXPECT_EQ(channel.sendIOCTL(nullptr, level.data(), unsigned(level.size()), nullptr), 0u);
  EXPECT_EQ(LogCount("Log Level Changed (6)  for CP Component"), 1u);

  marrow_port_ port{};
  strcpy(port.identifier, "nic-1-filter");
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  std::vector<uint8_t> count = Message(8, {0, 0, 0, 0});
  EXPECT_THROW(channel.sendIOCTL(&port, count.data(), unsigned(count.size()), nullptr), CPortNotFoundException);
}

}  // namespace
}  // namespace lumo::testing
