// What user space hands the service-insertion device "ozn-lumo-pelix", one
// ioctl per input, on one host per process running the module.
//
// Input: byte 0 picks the command (2 to 22, now and then one outside);
// bytes 1-4 the header's input length and 5-8 its output length (u32, each
// at most the buffer it describes); byte 9, when odd, makes a listing's
// output length the one its count asks for. The rest is the command's
// input. A set or delete request's records are the bytes after it, and its
// count never names more records than are there; a listing's count never
// asks for more room than the output buffer has.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hxkuser/hxku.h"
#include "lumo_si_device.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

using namespace lumo;

struct FuzzHost : hxk::testing::FuzzHostBase {
  int fd = -1;
  static FuzzHost& Get() {
    static FuzzHost* h = [] {
      auto* f = new FuzzHost;
      f->Start("lumo-si-device-fuzz", true, {"ozn-lumo"});
      f->fd = hxku_open("/dev/ozn-lumo-pelix", O_RDWR);
      if (f->fd < 0) f->Fail("no device");
      return f;
    }();
    return *h;
  }
};

constexpr size_t kHead = 10;
constexpr size_t kOutRoom = 1 << 16;

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The records of a set or delete request follow it; the count is cut to
// the records that are there.
void PointRecords(uint32_t cmd, std::vector<uint8_t>& in) {
  const bool set = cmd == LUMO_SI_IOCTL_SET_CHAIN || cmd == LUMO_SI_IOCTL_SET_NSH || cmd == LUMO_SI_IOCTL_FAIL_SPI;
  const bool del = cmd == LUMO_SI_IOCTL_DELETE_CHAIN || cmd == LUMO_SI_IOCTL_DELETE_NSH;
  const size_t req = set ? sizeof(SISetRequest) : sizeof(SIDeleteRequest);
  if ((!set && !del) || in.size() < req) return;
  const size_t avail = in.size() - req;
  uint32_t count = U32(in.data());
  uint32_t size = set ? U32(in.data() + 4) : (cmd == LUMO_SI_IOCTL_DELETE_CHAIN ? 38 : 5);
  count = size ? uint32_t(count % (avail / size + 1)) : count;
  const uint64_t records = avail ? reinterpret_cast<uintptr_t>(in.data() + req) : 0;
  memcpy(in.data(), &count, 4);
  memcpy(in.data() + (set ? 8 : 4), &records, 8);
}

uint32_t ListingRecordSize(uint32_t cmd) {
  switch (cmd) {
    case LUMO_SI_IOCTL_CHAIN_LIST: return sizeof(SIChainListing);
    case LUMO_SI_IOCTL_NSH_LIST: return sizeof(SINshListing);
    case LUMO_SI_IOCTL_PROXY_LIST: return sizeof(SIProxyListing);
    case LUMO_SI_IOCTL_FAILED_SPI_LIST: return kSiFailedSpiListingLen;
    case LUMO_SI_IOCTL_FLOW_PROG_LIST: return sizeof(SIFlowProgListing);
    default: return 0;
  }
}

// A listing's count (u64, or u32 at 48 for flow programming) is cut to the
// output room; with `exact` the output length is the one it asks for.
void FitListing(uint32_t cmd, std::vector<uint8_t>& in, bool exact, SIIoctlHeader* h) {
  const uint32_t size = ListingRecordSize(cmd);
  const size_t at = cmd == LUMO_SI_IOCTL_FLOW_PROG_LIST ? offsetof(SIFlowProgRequest, count) : 0;
  if (!size || in.size() < at + 4) return;
  const uint32_t room = uint32_t((kOutRoom - sizeof(SIListingHeader)) / size);
  const uint32_t count = U32(in.data() + at) % (room + 1);
  memcpy(in.data() + at, &count, 4);
  if (at == 0 && in.size() >= 8) memset(in.data() + 4, 0, 4);
  if (exact) h->outLength = uint32_t(sizeof(SIListingHeader) + uint64_t(count) * size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead) return 0;
  FuzzHost& host = FuzzHost::Get();
  // One in 32 is outside the table.
  const uint32_t cmd = data[0] >= 248 ? data[0] : LUMO_SI_IOCTL_MIN + data[0] % 21;
  std::vector<uint8_t> in(data + kHead, data + size);
  std::vector<uint8_t> out(kOutRoom);
  PointRecords(cmd, in);
  SIIoctlHeader h{cmd, 0, uint32_t(U32(data + 1) % (in.size() + 1)), uint32_t(U32(data + 5) % (kOutRoom + 1)),
                  in.empty() ? 0 : reinterpret_cast<uintptr_t>(in.data()), reinterpret_cast<uintptr_t>(out.data())};
  FitListing(cmd, in, data[9] & 1, &h);
  hxku_ioctl(host.fd, cmd, &h);
  return 0;
}
