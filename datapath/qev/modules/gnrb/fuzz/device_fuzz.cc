// What a tool hands the "ozn_gnr" device: byte 0 picks the command (past
// the last one too), byte 1 the response size, byte 2 whether the instance
// "r1" is named where the request's name field is; the rest is the request.
// One host per process runs the router with that instance.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hxk/netstack_host.h"
#include "hxkuser/hxku.h"
#include "ozn_gnrb.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

struct FuzzHost : hxk::testing::FuzzHostBase {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->Start("gnrb-device-fuzz", true,
             {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"});
    std::string error;
    if (hxk::stack::AddNetstack(*h->host, "vxlan", "", &error) != HXK_OK) Fail(("overlay: " + error).c_str());
    h->Load("ozn_gnl2", {"GNL2_LOG_LEVEL=0"});
    h->Load("ozn_gnrb", {"GNR_LOG_LEVEL=0"});
    std::vector<uint8_t> req(GNR_REQUEST_LEN, 0);
    std::memcpy(req.data(), "r1", 2);
    uint32_t id = 1;
    std::memcpy(req.data() + GNR_REQ_INSTANCE_ID, &id, 4);
    int fd = hxku_open("/dev/" GNR_DEVICE_NAME, 0);
    GnrIoctlData d{GNR_REQUEST_LEN, uint64_t(req.data()), 0, 0};
    if (fd < 0 || hxku_ioctl(fd, 2, &d) < 0) std::abort();
    hxku_close(fd);
    return h;
  }
};

// Response sizes around the records' and the error text's. Every size up
// to the largest one taken is a real buffer of that size, since route
// lists fill whatever they are given.
constexpr uint32_t kRoomy = 64 * 1024;
const uint32_t kOutSizes[] = {0, 1, 3, 4, 87, 88, 130, 131, 262, 668, 4096, kRoomy, GNR_RESPONSE_MAX + 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1024) return 0;
  FuzzHost& h = FuzzHost::Get();
  const uint32_t cmd = data[0] % 160;
  // The largest sizes are refused before anything is allocated.
  const uint32_t outLen = kOutSizes[data[1] % (sizeof kOutSizes / sizeof *kOutSizes)];
  std::vector<uint8_t> in(data + 3, data + size);
  if ((data[2] & 1) && in.size() >= 3) std::memcpy(in.data(), "r1", 3);
  // Creating or removing instances would change what the next input meets.
  if (cmd == 2 || cmd == 3) return 0;
  // Above the largest size: refused before anything is written.
  std::vector<uint8_t> out(outLen > kRoomy ? 1 : outLen);
  int fd = hxku_open("/dev/" GNR_DEVICE_NAME, 0);
  if (fd < 0) std::abort();
  GnrIoctlData d{static_cast<uint32_t>(in.size()), in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()), outLen,
                 outLen ? reinterpret_cast<uint64_t>(out.data()) : 0};
  if (hxku_ioctl(fd, cmd, &d) == 0 && d.dataOutLen > out.size()) std::abort();
  hxku_close(fd);
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
