// Tunnel BFD: the switch's BFD settings, the session tables, one session's
// record, the overflow table and clearing; and the controller-disconnected
// operation (CDO) settings.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gnl2_table.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

namespace {

enum BfdOperation : uint8_t {
  kBfdEnable = 1,
  kBfdDisable = 2,
  kBfdInterval = 3,
  kBfdLatencyOn = 4,
  kBfdLatencyOff = 5,
  kBfdMultiplier = 6
};
enum CdoOperation : uint8_t { kCdoEnable = 0, kCdoDisable = 1, kCdoActivate = 2, kCdoDeactivate = 3 };

constexpr TableKind kBfd{GNL2_IOC_GET_BFD_TABLE, GNL2HXK_BFD_ENTRY_LEN, 6144};
constexpr TableKind kBfdLatency{GNL2_IOC_GET_BFD_TABLE_LATENCY, GNL2HXK_BFD_ENTRY_LEN, 6144};
constexpr uint32_t kCountLen = 4;

int BfdConfig(const char* sw, BfdOperation op, uint32_t intervalMs = 0, uint32_t multiplier = 0) {
  BfdConfigRecord r;
  std::memset(&r, 0, sizeof r);
  r.operation = op;
  r.intervalMs = intervalMs;
  r.multiplier = multiplier;
  BoundedCopy(r.switchName, sizeof r.switchName, sw);
  return SendRecord(GNL2_IOC_SET_BFD_CFG, r);
}

int CdoConfig(const char* sw, CdoOperation op) {
  if (sw == nullptr) return Fail(EINVAL);
  CdoRecord r;
  std::memset(&r, 0, sizeof r);
  r.operation = op;
  BoundedCopy(r.switchName, sizeof r.switchName, sw);
  return SendRecord(GNL2_IOC_SET_CDO_CFG, r);
}

int BfdTable(const TableKind& kind, const char* sw, GnrhxkList** out) {
  if (out == nullptr) return Fail(EINVAL);
  return GetTable(kind, SwitchRequest(sw), out);
}

}  // namespace

extern "C" {

int GNL2HXK_BFDCfgEnable(const char* sw) { return BfdConfig(sw, kBfdEnable); }
int GNL2HXK_BFDCfgDisable(const char* sw) { return BfdConfig(sw, kBfdDisable); }
int GNL2HXK_BFDCfgLatencyEnable(const char* sw) { return BfdConfig(sw, kBfdLatencyOn); }
int GNL2HXK_BFDCfgLatencyDisable(const char* sw) { return BfdConfig(sw, kBfdLatencyOff); }
int GNL2HXK_BFDCfgVtepInterval(const char* sw, uint32_t intervalMs) { return BfdConfig(sw, kBfdInterval, intervalMs); }
int GNL2HXK_BFDCfgMultiplier(const char* sw, uint32_t multiplier) {
  return BfdConfig(sw, kBfdMultiplier, 0, multiplier);
}

int GNL2HXK_GetBFDTable(const char* sw, GnrhxkList** out) { return BfdTable(kBfd, sw, out); }
int GNL2HXK_GetBFDTableForLatency(const char* sw, GnrhxkList** out) { return BfdTable(kBfdLatency, sw, out); }
void GNL2HXK_ReleaseBFDTable(GnrhxkList* table) { ReleaseTable(table); }

int GNL2HXK_GetBFDTablePerSession(const char* sw, uint32_t localIp, uint32_t remoteIp, uint8_t** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  Request q = SwitchRequest(sw);
  q.entry.bfd.first = localIp;
  q.selector.hxknic.ip = remoteIp;
  uint32_t len = GNL2HXK_BFD_SESSION_LEN;
  std::unique_ptr<uint8_t, decltype(&std::free)> reply(static_cast<uint8_t*>(std::malloc(len)), std::free);
  if (!reply) return Fail(ENOMEM);
  if (SendRecord(GNL2_IOC_GET_BFD_SESSION, q, reply.get(), &len) != 0) return -1;
  if (len < GNL2HXK_BFD_SESSION_LEN) return Fail(EBADMSG);
  auto* rec = static_cast<uint8_t*>(std::calloc(1, GNL2HXK_BFD_SESSION_LEN));
  if (rec == nullptr) return Fail(ENOMEM);
  std::memcpy(rec, reply.get(), GNL2HXK_BFD_SESSION_LEN);
  *out = rec;
  return 0;
}

// The count first, then a buffer for exactly that many entries.
int GNL2HXK_GetBFDOverflowTable(const char* sw, uint8_t** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  const Request q = SwitchRequest(sw);
  uint32_t count = 0, len = sizeof count;
  if (SendRecord(GNL2_IOC_GET_BFD_OVERFLOW_SIZE, q, &count, &len) != 0) return -1;
  if (len < sizeof count) return Fail(EBADMSG);
  const uint64_t size = kCountLen + uint64_t(count) * GNL2HXK_BFD_OVERFLOW_ENTRY_LEN;
  if (size > GNL2_IOCTL_OUT_MAX) return Fail(EBADMSG);
  auto* table = static_cast<uint8_t*>(std::calloc(1, size));
  if (table == nullptr) return Fail(ENOMEM);
  if (count != 0) {
    len = uint32_t(size);
    if (SendRecord(GNL2_IOC_GET_BFD_OVERFLOW_TABLE, q, table, &len) != 0) {
      const int error = errno;
      std::free(table);
      return Fail(error);
    }
  }
  *out = table;
  return 0;
}

void GNL2HXK_ReleaseBFDOverflowTable(uint8_t* table) { std::free(table); }

int GNL2HXK_ClearBFDTable(const char* sw) { return SendRecord(GNL2_IOC_CLEAR_BFD_TABLE, SwitchRequest(sw)); }

int GNL2HXK_CDOCfgEnable(const char* sw) { return CdoConfig(sw, kCdoEnable); }
int GNL2HXK_CDOCfgDisable(const char* sw) { return CdoConfig(sw, kCdoDisable); }
int GNL2HXK_CDOModeActivate(const char* sw) { return CdoConfig(sw, kCdoActivate); }
int GNL2HXK_CDOModeDeactivate(const char* sw) { return CdoConfig(sw, kCdoDeactivate); }

}  // extern "C"
