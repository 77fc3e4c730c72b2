// What user space hands the device "ozn-lumo", one ioctl per input, on one
// host per process running the module.
//
// Input: byte 0 picks the command (each one the firewall answers, and one
// it does not), byte 1 the kind of filter a message addresses (command 15);
// bytes 2 to 5 the record's buffer length for the other commands (u32, at
// most the rest). The rest is the message (15) or the command's buffer
// (for 25 and 26 the entries follow the request there). Byte 0 with its top
// bit set picks a service-insertion command instead; the buffers of their
// listings follow the request, and a listing's count never asks for more
// room than that.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_msg.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

struct FuzzHost : hxk::testing::FuzzHostBase {
  int fd = -1;
  static FuzzHost& Get() {
    static FuzzHost* h = [] {
      auto* f = new FuzzHost;
      f->Start("lumo-device-fuzz", true, {"ozn-lumo"});
      f->fd = hxku_open("/dev/ozn-lumo", O_RDWR);
      if (f->fd < 0) f->Fail("no device");
      return f;
    }();
    return *h;
  }
};

const uint32_t kCommands[] = {lumo::LUMO_IOCTL_FW_MESSAGE, lumo::LUMO_IOCTL_PF,
                              lumo::LUMO_IOCTL_FLOW_DATA,  lumo::LUMO_IOCTL_THRESHOLD_SET,
                              lumo::LUMO_IOCTL_THRESHOLD_GET, lumo::LUMO_IOCTL_MEMINFO,
                              lumo::LUMO_IOCTL_INIT_LOGGING, 6,
                              lumo::LUMO_IOCTL_FLOW_EXCLUSIONS_SET, lumo::LUMO_IOCTL_FLOW_EXCLUSIONS_GET};

const uint32_t kServiceCommands[] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 16, 17, 18, 23, 24};

// Where the listings keep their count and buffer address, and their entry.
struct Listing {
  uint32_t cmd;
  size_t countAt;
  size_t addrAt;
  size_t entry;
};
constexpr Listing kListings[] = {{4, 32, 40, 293}, {5, 32, 40, 293}, {11, 100, 108, 292}, {12, 100, 108, 292}};
constexpr size_t kListingRoomAt = 128;

void PointListing(uint32_t cmd, std::vector<uint8_t>& buffer) {
  for (const Listing& l : kListings) {
    if (l.cmd != cmd) continue;
    const size_t room = buffer.size() - kListingRoomAt;
    uint32_t count;
    memcpy(&count, buffer.data() + l.countAt, 4);
    count = uint32_t(count % (room / l.entry + 1));
    uint64_t addr = reinterpret_cast<uintptr_t>(buffer.data() + kListingRoomAt);
    memcpy(buffer.data() + l.countAt, &count, 4);
    memcpy(buffer.data() + l.addrAt, &addr, 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  FuzzHost& h = FuzzHost::Get();
  uint32_t cmd = data[0] & 0x80
                     ? kServiceCommands[(data[0] & 0x7f) % (sizeof kServiceCommands / sizeof *kServiceCommands)]
                     : kCommands[data[0] % (sizeof kCommands / sizeof *kCommands)];
  std::vector<uint8_t> rest(data + 6, data + size);
  // Room for the largest reply, so that a length the record claims is real.
  std::vector<uint8_t> buffer(rest);
  buffer.resize(sizeof(lumo::LumoIoctlRecord) + 21536 + rest.size());
  lumo::LumoIoctlRecord rec{cmd, 0, 0, reinterpret_cast<uintptr_t>(buffer.data())};
  lumo::LumoFWRequest req{};
  if (cmd == lumo::LUMO_IOCTL_FW_MESSAGE) {
    req.port.kind = data[1];
    req.msg_length = uint32_t(rest.size());
    req.msg_addr = reinterpret_cast<uintptr_t>(rest.data());
    rec.length = sizeof req;
    rec.data = reinterpret_cast<uintptr_t>(&req);
  } else {
    uint32_t len;
    memcpy(&len, data + 2, 4);
    rec.length = uint32_t(len % (buffer.size() + 1));
  }
  // A flow-exclusion request names its entries by address: they are the
  // buffer past the request, never more than it holds.
  constexpr size_t kExclusionRequest = sizeof(lumo::LumoFlowExclusionRequest);
  constexpr size_t kEntriesAt = offsetof(lumo::LumoFlowExclusionRequest, length);
  constexpr size_t kAddrAt = offsetof(lumo::LumoFlowExclusionRequest, addr);
  if ((cmd == lumo::LUMO_IOCTL_FLOW_EXCLUSIONS_SET || cmd == lumo::LUMO_IOCTL_FLOW_EXCLUSIONS_GET) &&
      buffer.size() > kExclusionRequest) {
    uint32_t entries;
    memcpy(&entries, buffer.data() + kEntriesAt, 4);
    entries = uint32_t(entries % (buffer.size() - kExclusionRequest + 1));
    uint64_t addr = reinterpret_cast<uintptr_t>(buffer.data() + kExclusionRequest);
    memcpy(buffer.data() + kEntriesAt, &entries, 4);
    memcpy(buffer.data() + kAddrAt, &addr, 8);
  }
  PointListing(cmd, buffer);
  hxku_ioctl(h.fd, cmd, &rec);
  return 0;
}
