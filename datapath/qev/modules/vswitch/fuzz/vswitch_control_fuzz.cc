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
// Picked by 0xc0 and above: the port, uplink, MAC-table and multicast ones.
const uint32_t kMoreCommands[] = {0x1007, 0x1008, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x1011,
                                  0x1012, 0x1013, 0x1014, 0x1015, 0x1016, 0x1017, 0x1018, 0x1019,
                                  0x101a, 0x101b, 0x101c, 0x101d, 0x2003, 0x2004, 0x2005, 0x2006};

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
    // Up to the largest answer (the LAG table's 35588 bytes).
    std::vector<uint8_t> in(v + 2, v + len), out(pick >= 0xc0 ? outLen % 36000 : outLen % 8192);
    int fd = hxku_open("/dev/vswitch", 0);
    if (fd >= 0) {
      IoctlData d{static_cast<uint32_t>(in.size()), static_cast<uint32_t>(out.size()),
                  in.empty() ? 0 : reinterpret_cast<uint64_t>(in.data()),
                  out.empty() ? 0 : reinterpret_cast<uint64_t>(out.data())};
      const uint32_t cmd = pick >= 0xc0 ? kMoreCommands[pick % (sizeof kMoreCommands / sizeof *kMoreCommands)]
                                        : kCommands[pick % (sizeof kCommands / sizeof *kCommands)];
      hxku_ioctl(fd, cmd, &d);
      hxku_close(fd);
    }
  }
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
