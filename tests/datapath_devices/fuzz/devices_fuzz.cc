// What a management tool hands the character devices of the port-control,
// flow-cache, latency, IPFIX, service-path, upgrade and BFD modules, one
// open, ioctl and close per input. One host per process runs them all with
// an overlay switch "vs0" and one VM port, so commands find a switch, a
// port and their tables.
//
// Input: byte 0 picks the device, byte 1 the command (each one the device
// answers, and one it does not), byte 2 the output size, byte 3 what is put
// into the request: bit 0 the switch's name at offset 0, bit 1 its GNS id
// at offset 0, bit 2 the port's zvPort id at offset 128, bit 4 a request
// pointer with no page behind it, bit 5 such an output pointer. For the
// port-control device the next four bytes are the record's request count.
// The request is the rest.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxkuser/hxku.h"
#include "overlay_fuzz_host.h"

namespace {

constexpr char kSwitch[] = "vs0";
constexpr char kGnsId[] = "gns-fuzz";
constexpr char kZvPort[] = "zv-1";
constexpr size_t kZvPortAt = 128;
constexpr uint64_t kNoPage = 0x10;

// How a device's argument record places its buffers.
enum class Record {
  kInOut,        // u32 in length, u32 out length, u64 in, u64 out
  kPackedInOut,  // u32 in length, u64 in, u32 out length, u64 out (packed)
  kCounted,      // u32 request count, u32 length, u64 one buffer for both
  kInOnly,       // u32 in length, u32 unused, u64 in, u64 unused
};

struct __attribute__((packed)) InOutRecord {
  uint32_t inLen, outLen;
  uint64_t in, out;
};
struct __attribute__((packed)) PackedInOutRecord {
  uint32_t inLen;
  uint64_t in;
  uint32_t outLen;
  uint64_t out;
};
struct __attribute__((packed)) CountedRecord {
  uint32_t count, len;
  uint64_t data;
};
struct __attribute__((packed)) InOnlyRecord {
  uint32_t inLen, unused;
  uint64_t in, unused2;
};

struct Device {
  const char* path;
  Record record;
  std::vector<uint32_t> commands;  // the last one the device does not answer
};

const Device kDevices[] = {
    {"/dev/kcp", Record::kCounted, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
    {"/dev/fc", Record::kInOut, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {"/dev/latency", Record::kInOut, {0x1001, 0x1002, 0x1003, 0x1004, 0x2001, 0x3001}},
    {"/dev/ipfix", Record::kInOut, {0x1001, 0x1002, 0x1003}},
    {"/dev/ozn-spf", Record::kInOut, {0x1001, 0x1002, 0x1003, 0x1004, 0x2001, 0x2002, 0x3001}},
    {"/dev/rtm", Record::kInOnly, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    {"/dev/ozn_bfd.15945993", Record::kPackedInOut, {0, 1, 2, 3, 4, 5}},
};

// Output sizes around the commands' smallest records.
const uint32_t kOutSizes[] = {0, 1, 3, 4, 5, 8, 16, 24, 48, 64, 96, 128, 176, 192, 194, 256, 1024, 4096, 65536};

struct FuzzHost : gnl2fuzz::OverlayFuzzHost {
  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->StartOverlay("module-devices-fuzz", {"corvane"},
                    {"oznt-kcp", "oznt-ipfix", "oznt-latency", "oznt-spf", "oznt-rtm"});
    hxk_GNSHostPropSet(kSwitch, "com.talvor.ozn.kcp.enable", "true", 4);
    h->host->drainEvents();
    h->AddVm(1);
    return h;
  }
};

void Put(std::vector<uint8_t>& in, size_t at, const char* text) {
  const size_t n = std::strlen(text) + 1;
  if (in.size() >= at + n) std::memcpy(in.data() + at, text, n);
}

uint64_t Address(const std::vector<uint8_t>& buffer, bool noPage) {
  if (noPage) return kNoPage;
  return buffer.empty() ? 0 : reinterpret_cast<uint64_t>(buffer.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  FuzzHost& h = FuzzHost::Get();
  const Device& dev = kDevices[data[0] % (sizeof kDevices / sizeof *kDevices)];
  const uint32_t cmd = dev.commands[data[1] % dev.commands.size()];
  const uint32_t outLen = kOutSizes[data[2] % (sizeof kOutSizes / sizeof *kOutSizes)];
  const uint8_t how = data[3];
  data += 4;
  size -= 4;
  uint32_t count = 0;
  if (dev.record == Record::kCounted) {
    if (size < 4) return 0;
    std::memcpy(&count, data, 4);
    data += 4;
    size -= 4;
  }
  std::vector<uint8_t> in(data, data + size);
  if (how & 1u) Put(in, 0, kSwitch);
  if (how & 2u) Put(in, 0, kGnsId);
  if (how & 4u) Put(in, kZvPortAt, kZvPort);
  const bool badIn = how & 0x10u, badOut = how & 0x20u;
  std::vector<uint8_t> out(outLen);

  // Every length the record claims is the length of the buffer it names.
  InOutRecord split{static_cast<uint32_t>(in.size()), outLen, Address(in, badIn), Address(out, badOut)};
  PackedInOutRecord packed{static_cast<uint32_t>(in.size()), Address(in, badIn), outLen, Address(out, badOut)};
  if (dev.record == Record::kCounted && in.size() < outLen) in.resize(outLen);
  CountedRecord counted{count, static_cast<uint32_t>(in.size()), Address(in, badIn)};
  InOnlyRecord inOnly{static_cast<uint32_t>(in.size()), 0, Address(in, badIn), 0};
  void* record = nullptr;
  switch (dev.record) {
    case Record::kInOut: record = &split; break;
    case Record::kPackedInOut: record = &packed; break;
    case Record::kCounted: record = &counted; break;
    case Record::kInOnly: record = &inOnly; break;
  }
  // A command may take the device away (an upgrade's pre-load step).
  int fd = hxku_open(dev.path, 0);
  if (fd < 0) return 0;
  hxku_ioctl(fd, cmd, record);
  hxku_close(fd);
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
