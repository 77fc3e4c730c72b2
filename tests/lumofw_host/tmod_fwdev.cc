// Test module: a firewall device "ozn-lumo" in hxkhost that answers every
// command of a message with status 0 and marks each reply body with its
// command number, so a client in another process sees its reply in place.
#include <cstring>

#include "fw_device.h"
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.fwdev#1", HXK_API_NAMESPACE);

static LumoFirewall::testing::FwDevice* g_dev = nullptr;

int init_module(void) {
  g_dev = new LumoFirewall::testing::FwDevice([](const marrow_port_&, std::vector<uint8_t>& m) {
    size_t at = LUMO_MSG_HDR_SIZE;
    while (at + LUMO_CMD_HDR_SIZE < m.size()) {
      lumo_cmd_hdr_ c;
      std::memcpy(&c, m.data() + at, sizeof c);
      if (c.bodyLength > 0 && at + LUMO_CMD_HDR_SIZE + c.bodyLength <= m.size()) {
        m[at + LUMO_CMD_HDR_SIZE] = uint8_t(c.command);
      }
      at += LUMO_CMD_HDR_SIZE + size_t(c.bodyLength);
    }
    LumoFirewall::testing::StampStatuses(m, 0);
    return HXK_OK;
  });
  return g_dev->registered() ? 0 : -1;
}

void cleanup_module(void) {
  delete g_dev;
  g_dev = nullptr;
}
