// The character device "latency": the statistics ring, the counters of a
// vNIC port, an uplink and a switch, and the aggregation period.
#include <cstring>

#include "hxk/chardev.h"
#include "lat_int.h"

namespace ozn::latency {
namespace {

// Serves the ioctl commands of the latency device. DevIoctl copies in a LatIoctlData that gives
// the lengths and user addresses of the real input and output, and passes it to one handler per
// command. The handlers check those lengths before they copy anything, and the counter queries
// take their snapshot while holding the portset, then release it before copying out. LAT_DevInit
// registers the device and LAT_DevCleanup removes it, with gDev telling whether it is registered.
constexpr const char* kDevName = "latency";
constexpr uint32_t kQueryLen = 176;
constexpr uint32_t kMaxAggrSeconds = 1800;
static_assert(sizeof(LatIoctlData) == 24 && sizeof(LatStatsRecord) == 122);

hxk_CharDev gDev = nullptr;

// Each open file adds one to the module's use count, and DevClose takes it back, so the two have
// to stay balanced.
HXK_ReturnStatus DevOpen(hxk_CharDevFile*) {
  UseInc();
  return HXK_OK;
}
HXK_ReturnStatus DevClose(hxk_CharDevFile*) {
  UseDec();
  return HXK_OK;
}
HXK_ReturnStatus DevUnreg(uint64_t) { return HXK_OK; }

// The lengths are minimums, so larger buffers pass, but handlers still copy only the sizes they
// know. Both addresses must be nonzero.
HXK_ReturnStatus AtLeast(const LatIoctlData& d, uint32_t in, uint32_t out) {
  if (d.dataInLen >= in && d.dataInPtr != 0 && d.dataOutLen >= out && d.dataOutPtr != 0) return HXK_OK;
  LAT_FAIL(HXK_BAD_PARAM,
           "Invalid ioctlData buffer: dataInLen %u dataInPtr %lu dataOutLen %u dataOutPtr %lu. Len should be at least "
           "dataInLen %lu dataOutLen %lu : %s\n",
           d.dataInLen, static_cast<unsigned long>(d.dataInPtr), d.dataOutLen, static_cast<unsigned long>(d.dataOutPtr),
           static_cast<unsigned long>(in), static_cast<unsigned long>(out), LAT_STATUS(HXK_BAD_PARAM));
  return HXK_BAD_PARAM;
}

// Here the input length must be exactly 1 and the output must hold a full ring: 4 + 4096 * 122 =
// 499716 bytes, even if few records exist.
HXK_ReturnStatus E2E(const LatIoctlData& d) {
  if (d.dataInLen != 1 || d.dataInPtr == 0 || d.dataOutPtr == 0 || d.dataOutLen < LAT_E2E_OUT_LEN) {
    LAT_FAIL(HXK_BAD_PARAM,
             "Invalid ioctlData buffer: dataInLen %u, dataInPtr %lu dataOutLen %u, dataOutPtr %lu, dataInLen should be "
             "%lu, dataOutLen should be %lu : %s\n",
             d.dataInLen, static_cast<unsigned long>(d.dataInPtr), d.dataOutLen,
             static_cast<unsigned long>(d.dataOutPtr), 1ul, static_cast<unsigned long>(LAT_E2E_OUT_LEN),
             LAT_STATUS(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  uint8_t option = 0;
  HXK_ReturnStatus st = hxk_CopyFromUser(&option, d.dataInPtr, 1);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire peek option from user space : %s\n", LAT_STATUS(st));
    return st;
  }
  if (option > 1) {
    LAT_FAIL(HXK_BAD_PARAM, "Invalid peek option %u, should be %u or %u : %s\n", option, 1u, 0u,
             LAT_STATUS(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  auto* out = static_cast<uint8_t*>(LAT_HeapAlign(LAT_E2E_OUT_LEN));
  if (out == nullptr) {
    LAT_FAIL(HXK_NO_MEMORY, "outputData allocation failed. : %s\n", LAT_STATUS(HXK_NO_MEMORY));
    return HXK_FAILURE;
  }
  // The records start 4 bytes in, leaving room for the count that is written in front of them
  // afterwards. Option 0 also resets the ring, and option 1 leaves it as it was.
  uint32_t n = LAT_ReadStats(reinterpret_cast<LatStatsRecord*>(out + 4), option == 0);
  std::memcpy(out, &n, 4);
  st = hxk_CopyToUser(d.dataOutPtr, out, LAT_E2E_OUT_LEN);
  LAT_HeapFree(out);
  return st;
}

// The query is two fixed fields, the switch id in bytes 0 to 127 and the port id in bytes 128 to
// 175. The answer is 12 counters of 8 bytes, 96 in all.
HXK_ReturnStatus VnicStats(const LatIoctlData& d) {
  HXK_ReturnStatus st = AtLeast(d, kQueryLen, LAT_VNIC_COUNTERS * 8);
  if (st != HXK_OK) return st;
  char q[kQueryLen];
  if ((st = hxk_CopyFromUser(q, d.dataInPtr, kQueryLen)) != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire input data from user space : %s\n", LAT_STATUS(st));
    return st;
  }
  // User space needn't terminate either field, so the last byte of each is overwritten before they
  // are used as strings; at most 127 and 47 characters count.
  q[127] = '\0';
  q[kQueryLen - 1] = '\0';
  const char* gns = q;
  const char* zv = q + 128;
  hxk_PortID port = 0;
  if ((st = hxk_PortFindByGNSPortID(gns, zv, &port)) != HXK_OK) {
    LAT_FAIL(st, "Unable to find portID for marrowId : %s, zvportID : %s : %s\n", gns, zv, LAT_STATUS(st));
    return st;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByPortID(port, 0, &ps)) != HXK_OK) {
    LAT_FAIL(st, "Failed to aquire portset lock with port[%x] : %s\n", port, LAT_STATUS(st));
    return st;
  }
  uint64_t c[LAT_VNIC_COUNTERS] = {};
  LatPortData* pd = LAT_GetPortData(port);
  if (pd == nullptr) {
    LAT_FAIL(HXK_BAD_PARAM, "Latency is not enabled on zvportID : %s : %s\n", zv, LAT_STATUS(HXK_FAILURE));
    hxk_PortsetRelease(ps);
    return HXK_FAILURE;
  }
  // A port without a counter array isn't an error: the zeros set above are returned. Each counter
  // is loaded atomically by itself, so the set isn't one consistent moment.
  if (pd->counters)
    for (uint32_t i = 0; i < LAT_VNIC_COUNTERS; ++i) c[i] = __atomic_load_n(&pd->counters[i], __ATOMIC_RELAXED);
  hxk_PortsetRelease(ps);
  return hxk_CopyToUser(d.dataOutPtr, c, sizeof c);
}

// Takes a port id directly, so no name lookup comes first. The port must carry latency data marked
// as an uplink; a port without data and a port of another kind both return HXK_FAILURE, with
// different log lines.
HXK_ReturnStatus PnicStats(const LatIoctlData& d) {
  HXK_ReturnStatus st = AtLeast(d, 4, LAT_PNIC_COUNTERS * 8);
  if (st != HXK_OK) return st;
  hxk_PortID port = 0;
  if ((st = hxk_CopyFromUser(&port, d.dataInPtr, 4)) != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire port ID from user space : %s\n", LAT_STATUS(st));
    return st;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByPortID(port, 0, &ps)) != HXK_OK) {
    LAT_FAIL(st, "Failed to aquire portset lock with port[%x] : %s\n", port, LAT_STATUS(st));
    return st;
  }
  LatPortData* pd = LAT_GetPortData(port);
  if (pd == nullptr || !pd->uplink) {
    if (pd == nullptr) {
      LAT_FAIL(HXK_BAD_PARAM, "Latency wan't enabled on portID[%x] : %s\n", port, LAT_STATUS(HXK_FAILURE));
    } else {
      LAT_FAIL(HXK_BAD_PARAM, "Only support uplink portID[%x] : %s\n", port, LAT_STATUS(HXK_FAILURE));
    }
    hxk_PortsetRelease(ps);
    return HXK_FAILURE;
  }
  uint64_t c[LAT_PNIC_COUNTERS] = {};
  if (pd->counters)
    for (uint32_t i = 0; i < LAT_PNIC_COUNTERS; ++i) c[i] = __atomic_load_n(&pd->counters[i], __ATOMIC_RELAXED);
  // From here on only the local copy is used, so the portset isn't held across the copy to user
  // space.
  hxk_PortsetRelease(ps);
  return hxk_CopyToUser(d.dataOutPtr, c, sizeof c);
}

HXK_ReturnStatus SwitchStats(const LatIoctlData& d) {
  // The input must have the full 176 bytes of the vNIC query, although only the switch id in the
  // first 128 is used.
  HXK_ReturnStatus st = AtLeast(d, kQueryLen, LAT_SWITCH_COUNTERS * 8);
  if (st != HXK_OK) return st;
  char q[kQueryLen];
  if ((st = hxk_CopyFromUser(q, d.dataInPtr, kQueryLen)) != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire input data from user space : %s\n", LAT_STATUS(st));
    return st;
  }
  q[127] = '\0';
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByGNSID(q, 0, &ps)) != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire portset lock with GNSID[%s] : %s\n", q, LAT_STATUS(st));
    return st;
  }
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (sw == nullptr) {
    LAT_FAIL(HXK_BAD_PARAM, "Latency is not enabled on marrow: %s : %s\n", q, LAT_STATUS(HXK_FAILURE));
    hxk_PortsetRelease(ps);
    return HXK_FAILURE;
  }
  uint64_t c[LAT_SWITCH_COUNTERS] = {};
  if (sw->counters)
    for (uint32_t i = 0; i < LAT_SWITCH_COUNTERS; ++i) c[i] = __atomic_load_n(&sw->counters[i], __ATOMIC_RELAXED);
  // The middle counter is reported as 0 whatever the switch has stored there.
  c[1] = 0;
  hxk_PortsetRelease(ps);
  return hxk_CopyToUser(d.dataOutPtr, c, sizeof c);
}

// Has no output, so AtLeast doesn't fit; the input must be exactly 4 bytes.
HXK_ReturnStatus AggrDuration(const LatIoctlData& d) {
  if (d.dataInLen != 4 || d.dataInPtr == 0) {
    LAT_FAIL(HXK_BAD_PARAM, "Invalid ioctlData buffer: dataInLen %u dataInPtr %lu.dataInLen should be %lu : %s\n",
             d.dataInLen, static_cast<unsigned long>(d.dataInPtr), 4ul, LAT_STATUS(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  uint32_t seconds = 0;
  HXK_ReturnStatus st = hxk_CopyFromUser(&seconds, d.dataInPtr, 4);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to acquire duration data from user space : %s\n", LAT_STATUS(st));
    return st;
  }
  if (seconds < 1 || seconds > kMaxAggrSeconds) {
    LAT_FAIL(HXK_BAD_PARAM, "Invalid aggregation duration %u. Should be between 1 and %u : %s\n", seconds,
             kMaxAggrSeconds, LAT_STATUS(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  // The range check keeps the product within 32 bits: 1800 seconds become 1,800,000,000 us, below
  // the limit of 4,294,967,295.
  LAT_SetAggrPeriod(seconds * 1000000u);
  return HXK_OK;
}

// The record is copied before the command is examined, so an unreadable argument gives the copy
// error even for an unknown command.
HXK_ReturnStatus DevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t*) {
  LatIoctlData d;
  HXK_ReturnStatus st = hxk_CopyFromUser(&d, userArg, sizeof d);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to copy data from user : %s\n", LAT_STATUS(st));
    return st;
  }
  switch (cmd) {
    case LAT_IOCTL_GET_E2E_DATA: return E2E(d);
    case LAT_IOCTL_GET_VNIC_STATS: return VnicStats(d);
    case LAT_IOCTL_GET_PNIC_STATS: return PnicStats(d);
    case LAT_IOCTL_GET_SWITCH_STATS: return SwitchStats(d);
    case LAT_IOCTL_SET_AGGR_DURATION: return AggrDuration(d);
    default: return HXK_NOT_SUPPORTED;
  }
}

const hxk_CharDevOps kOps = {DevOpen, DevClose, DevIoctl, nullptr};

}  // namespace

// A second call while the device is registered returns HXK_EXISTS and leaves the registration
// alone.
HXK_ReturnStatus LAT_DevInit() {
  if (gDev != nullptr) return HXK_EXISTS;
  HXK_ReturnStatus st = hxk_CharDevRegister(latModuleID, kDevName, &kOps, DevUnreg, 0, &gDev);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to create char dev %s : %s\n", kDevName, LAT_STATUS(st));
    gDev = nullptr;
  }
  return st;
}

void LAT_DevCleanup() {
  if (gDev == nullptr) return;
  HXK_ReturnStatus st = hxk_CharDevUnregister(gDev);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to cleanup char dev %s : %s\n", kDevName, LAT_STATUS(st));
    // The handle is kept when unregistering fails, so a later cleanup can try again and
    // LAT_DevInit still reports the device as existing.
    return;
  }
  gDev = nullptr;
}

}  // namespace ozn::latency
