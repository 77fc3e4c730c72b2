// What user space and the distributed switch hand the module: property
// values of every key it follows, and "vswitch" device records (queries,
// listings, runtime option buffers). Byte 0 picks the key or command, the
// rest is the value or record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapath/qev/modules/vswitch/fuzz/fuzz_host.h"
#include "hxkuser/hxku.h"

namespace {

const char* const kSwitchKeys[] = {
    "com.talvor.vswitch.pvlanMap",         "com.talvor.vswitch.multicastFilter",
    "com.talvor.common.uplinkPorts",       "com.talvor.vswitch.teaming",
    "com.talvor.vswitch.logicalswitch.teaming", "com.talvor.vswitch.disabled",
    "com.talvor.vswitch.macLearning",      "com.talvor.vswitch.macLearning.learnStatic",
};
const char* const kPortKeys[] = {
    "com.talvor.vswitch.port.teaming.policy",   "com.talvor.vswitch.port.teaming.override",
    "com.talvor.vswitch.port.logicalswitch.teaming", "com.talvor.vswitch.port.security",
    "com.talvor.vswitch.port.vlan",             "com.talvor.vswitch.port.priority",
    "com.talvor.vswitch.port.txUplink",         "com.talvor.vswitch.port.vlanNestedTag",
    "com.talvor.vswitch.port.extraEthFRP",      "com.talvor.vswitch.port.macManagement",
    "com.talvor.vswitch.port.macLearningStats", "com.talvor.common.port.statistics",
};
const uint32_t kCommands[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x100e,
                              0x100f, 0x1010, 0x101e, 0x101f, 0x2001, 0x1050};

struct IoctlData {
  uint32_t inLen, outLen;
  uint64_t inPtr, outPtr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::vswitch::fuzz::FuzzHost;
  if (size < 2 || size > 16384) return 0;
  FuzzHost& h = FuzzHost::Get();
  const uint8_t pick = data[0];
  const uint8_t* v = data + 1;
  const uint32_t len = static_cast<uint32_t>(size - 1);
  constexpr size_t nSwitch = sizeof kSwitchKeys / sizeof *kSwitchKeys;
  constexpr size_t nPort = sizeof kPortKeys / sizeof *kPortKeys;
  if (pick < 0x40) {
    const char* key = kSwitchKeys[pick % nSwitch];
    if (pick & 0x20) hxk_GNSHostPropClear("vs0", key);
    else hxk_GNSHostPropSet("vs0", key, v, len);
  } else if (pick < 0x80) {
    const hxk_PortID port = h.ports[(pick >> 4) % h.ports.size()];
    const char* key = kPortKeys[pick % nPort];
    if ((pick & 0x0f) >= nPort) hxk_GNSPortDataClear(port, key);
    else hxk_GNSPortDataSet(port, key, v, len, HXK_GNS_PROP_POLICY);
  } else {
    // A device record: u16 out length, then the in bytes.
    if (len < 2) return 0;
    uint16_t outLen;
    std::memcpy(&outLen, v, 2);
    std::vector<uint8_t> in(v + 2, v + len), out(outLen % 8192);
    int fd = hxku_open("/dev/vswitch", 0);
    if (fd >= 0) {
      IoctlData d{static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size()),
                  in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()),
                  out.empty() ? 0 : reinterpret_cast<uint64_t>(out.data())};
      hxku_ioctl(fd, kCommands[pick % (sizeof kCommands / sizeof *kCommands)], &d);
      hxku_close(fd);
    }
  }
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
