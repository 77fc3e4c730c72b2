/*
 * Packs a request header and the caller's record into one buffer, sends it as a single ioctl and,
 * when that succeeds, copies the record part back over the caller's memory.
 */
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"

#include <cstring>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pfvar.h"

namespace lumo::testing {

namespace {

size_t RecordLength(uint32_t cmd, const void* addr) {
  if (cmd == DIOCXBEGIN || cmd == DIOCXCOMMIT || cmd == DIOCXROLLBACK) {
    const auto* t = static_cast<const pfioc_trans*>(addr);
    // `size` and `esize` must be set before the call: three elements of 1000 bytes add 3000.
    return sizeof *t + size_t(t->size) * size_t(t->esize);
  }
  return pf_cmd_record_size(cmd);
}

}  // namespace

uint32_t LumoEngineCommand(int fd, const char* filter, uint32_t cmd, void* addr, size_t len) {
  if (!len) len = RecordLength(cmd, addr);
  std::vector<uint8_t> req(sizeof(LumoEngineRequest) + len);
  LumoEngineRequest head{};
  std::strncpy(head.name, filter, sizeof head.name - 1);
  head.cmd = cmd;
  head.length = uint32_t(len);
  std::memcpy(req.data(), &head, sizeof head);
  std::memcpy(req.data() + sizeof head, addr, len);
  // The length given here is the header's alone; `head.length` carries the record's.
  LumoIoctlRecord rec{LUMO_IOCTL_PF, 0xffffffffu, uint32_t(sizeof head), reinterpret_cast<uintptr_t>(req.data())};
  if (hxku_ioctl(fd, LUMO_IOCTL_PF, &rec) != 0) return hxku_last_status();
  std::memcpy(addr, req.data() + sizeof head, len);
  return 0;
}

}  // namespace lumo::testing
