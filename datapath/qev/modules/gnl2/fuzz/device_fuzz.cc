// What a tool hands the "ozn_gnl2" device: byte 0 picks the command, byte
// 1 the output size, byte 2 whether the switch's name is put where the
// command's record reads it; the rest is the input record. One host per
// process runs the overlay on a switch with two ports of network 5001.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"
#include "overlay_fuzz_host.h"

namespace {

struct FuzzHost : gnl2fuzz::OverlayFuzzHost {
  std::string sw;

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->StartOverlay("gnl2-device-fuzz");
    for (int i = 1; i <= 2; ++i) h->AddVm(i);
    // The name tools know the switch by, from the device itself.
    int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
    std::vector<uint8_t> q(GNL2_IOCTL_IN_MAX), out(4096);
    GnrIoctlData d{GNL2_IOCTL_IN_MAX, uint64_t(q.data()), 4096, uint64_t(out.data())};
    if (fd < 0 || hxku_ioctl(fd, GNL2_IOC_GET_SWITCHES, &d) < 0 || d.dataOutLen < GNL2_SWITCH_REC_LEN) std::abort();
    hxku_close(fd);
    h->sw = reinterpret_cast<const char*>(out.data() + 64);
    return h;
  }
};

// Output sizes around the commands' smallest ones.
const uint32_t kOutSizes[] = {0,   1,    4,     5,     8,     16,    24,     55,     56,     59,     112,
                              113, 178,  179,   344,   376,   4096,  11267,  11268,  23556,  36868,  57399,
                              79876, 139268, 262148, 337924, 917508, 3287044, GNL2_IOCTL_OUT_MAX,
                              GNL2_IOCTL_OUT_MAX + 1};

// Where the command's record keeps the switch name.
size_t NameOffset(uint32_t cmd) {
  switch (cmd) {
    case GNL2_IOC_SET_BFD_CFG:
      return 13;
    case GNL2_IOC_SET_NETWORK_CFG:
    case GNL2_IOC_TRUNK:
      return 4;
    case GNL2_IOC_SET_CDO_CFG:
      return 1;
    default:
      return GNL2_Q_SWITCH_NAME;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1024) return 0;
  FuzzHost& h = FuzzHost::Get();
  const uint32_t cmd = data[0] % 64;
  const uint32_t outLen = kOutSizes[data[1] % (sizeof kOutSizes / sizeof *kOutSizes)];
  std::vector<uint8_t> in(data + 3, data + size);
  if ((data[2] & 1) && in.size() >= NameOffset(cmd) + h.sw.size() + 1)
    std::memcpy(in.data() + NameOffset(cmd), h.sw.c_str(), h.sw.size() + 1);
  std::vector<uint8_t> out(outLen);
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  if (fd < 0) std::abort();
  GnrIoctlData d{static_cast<uint32_t>(in.size()), in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()), outLen,
                 outLen ? reinterpret_cast<uint64_t>(out.data()) : 0};
  if (hxku_ioctl(fd, cmd, &d) == 0 && d.dataOutLen > outLen) std::abort();
  hxku_close(fd);
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
