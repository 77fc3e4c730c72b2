// Multicast routing (local and remote receivers, the routing domain, the
// groups and a group's replication address), the PMAC list, the host locale
// id, the fast-lookup table dump and the full-sync save.
#include <cstdlib>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxLocalRcvrs = 512, kMaxGroups = 4096;
constexpr uint32_t kGroup = 64, kRcvrLif = 80, kRcvrSegment = 80, kVtepAddr = 84, kVtepMac = 88, kVtepLabel = 96;
constexpr uint32_t kPmacLabel = 64, kPmac = 68, kFlTable = 64, kMacLen = 6;
// The remote receivers' reply: a count, then up to 2048 VTEP entries.
constexpr uint32_t kMaxVteps = 2048;
constexpr uint32_t kVtepTransferLen = sizeof(uint32_t) + kMaxVteps * GNRHXK_VTEP_ENTRY_LEN;

void ConvertLocalRcvr(const uint8_t* from, uint8_t* to) {
  CopyTextAt(from, to, 0, kNameLen);
  CopyAt(from, to, kNameLen, sizeof(GnrhxkMRoutingLocalRcvr) - kNameLen);
}

void ConvertDomain(const uint8_t* from, uint8_t* to) {
  CopyTextAt(from, to, 0, kNameLen);
  CopyAt(from, to, kNameLen, sizeof(GnrhxkMRoutingDomain) - kNameLen);
}

GnrRequest OfGroup(const char* router, uint32_t group) {
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kGroup, group);
  return r;
}

int LocalRcvr(int number, const char* router, uint32_t group, const char* lif) {
  if (Missing({router})) return -1;
  GnrRequest r = OfGroup(router, group);
  r.Text(kRcvrLif, kNameLen, lif);
  return Apply(number, r);
}

// The holder and its entries from a reply whose count the module announces.
int VtepTableOf(const uint8_t* reply, uint32_t length, GnrhxkVtepTable* table) {
  uint32_t count;
  std::memcpy(&count, reply, sizeof count);
  if (length < sizeof count || count > kMaxVteps || length < count * GNRHXK_VTEP_ENTRY_LEN + sizeof count) {
    errno = EBADMSG;
    return -1;
  }
  table->count = int32_t(count);
  table->entries = std::calloc(count != 0 ? count : 1, GNRHXK_VTEP_ENTRY_LEN);
  if (table->entries == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(table->entries, reply + sizeof count, size_t(count) * GNRHXK_VTEP_ENTRY_LEN);
  return 0;
}

}  // namespace

extern "C" {

int GNRHXK_AddMRoutingLocalRcvrs(const char* router, uint32_t group, const char* lif) {
  return LocalRcvr(132, router, group, lif);
}
int GNRHXK_DelMRoutingLocalRcvrs(const char* router, uint32_t group, const char* lif) {
  return LocalRcvr(133, router, group, lif);
}

int GNRHXK_GetMRoutingLocalRcvrs(const char* router, uint32_t group, GnrhxkList** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r = OfGroup(router, group);
  return GetList(On(127, r), ShapeOf<GnrhxkMRoutingLocalRcvr>(kMaxLocalRcvrs), ConvertLocalRcvr, result);
}

void GNRHXK_ReleaseMRoutingLocalRcvrs(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_AddMRoutingRemoteRcvrs(const char* router, uint32_t group, uint32_t vtepIp, const uint8_t* vtepMac,
                                  uint32_t segmentId, uint32_t vtepLabel) {
  if (Missing({router})) return -1;
  GnrRequest r = OfGroup(router, group);
  r.U32(kRcvrSegment, segmentId).U32(kVtepAddr, vtepIp).Bytes(kVtepMac, vtepMac, kMacLen).U32(kVtepLabel, vtepLabel);
  return Apply(130, r);
}

int GNRHXK_DelMRoutingRemoteRcvrs(const char* router, uint32_t group, uint32_t vtepIp) {
  if (Missing({router})) return -1;
  GnrRequest r = OfGroup(router, group);
  r.U32(kVtepAddr, vtepIp);
  return Apply(131, r);
}

int GNRHXK_GetMRoutingRemoteRcvrs(const char* router, uint32_t group, GnrhxkVtepTable** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  uint8_t* transfer = static_cast<uint8_t*>(std::calloc(1, kVtepTransferLen));
  if (transfer == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  GnrRequest r = OfGroup(router, group);
  uint32_t length = 0;
  int rc = Send(On(128, r), transfer, kVtepTransferLen, &length);
  if (rc == 0) {
    *result = static_cast<GnrhxkVtepTable*>(std::calloc(1, sizeof(GnrhxkVtepTable)));
    rc = *result != nullptr ? VtepTableOf(transfer, length, *result) : (errno = ENOMEM, -1);
  }
  const int error = errno;
  std::free(transfer);
  if (rc != 0) {
    GNRHXK_ReleaseVTEPTable(*result);
    *result = nullptr;
    errno = error;
  }
  return rc;
}

void GNRHXK_ReleaseVTEPTable(GnrhxkVtepTable* table) { GnrhxkFreeList(table); }

int GNRHXK_GetMRoutingDomain(const char* router, GnrhxkMRoutingDomain** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router);
  return GetOne(On(129, r), ConvertDomain, result);
}

void GNRHXK_ReleaseMRoutingDomainData(GnrhxkMRoutingDomain* record) { std::free(record); }

int GNRHXK_GetMRoutingAllMcastGroups(const char* router, GnrhxkList** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router);
  return GetList(On(134, r), ShapeOf<GnrhxkMcastGroup>(kMaxGroups), CopyRecord<sizeof(GnrhxkMcastGroup)>, result);
}

void GNRHXK_ReleaseMRoutingMcastGroups(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_GetMRoutingReplicationIP(const char* router, uint32_t group, uint32_t* ip) {
  if (Missing({router, ip})) return -1;
  GnrRequest r = OfGroup(router, group);
  return ReadU32(On(135, r), ip);
}

int GNRHXK_GetPmac(void* buffer) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  return IntoBuffer(On(72, r), buffer, GNRHXK_PMAC_LIST_LEN);
}

int GNRHXK_AddPmac(uint32_t vtepLabel, const uint8_t* mac) {
  GnrRequest r;
  r.U32(kPmacLabel, vtepLabel).Bytes(kPmac, mac, kMacLen);
  return Apply(73, r);
}

int GNRHXK_DelPmac(const uint8_t* mac) {
  GnrRequest r;
  r.Bytes(kPmac, mac, kMacLen);
  return Apply(74, r);
}

int GNRHXK_GetLocaleId(void* buffer) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  return IntoBuffer(On(85, r), buffer, GNRHXK_LOCALE_ID_LEN);
}

int GNRHXK_DumpFLTable(uint16_t tableId, void* buffer) {
  if (Missing({buffer})) return -1;
  GnrRequest r;
  r.U16(kFlTable, tableId);
  return IntoBuffer(On(71, r), buffer, GNRHXK_FL_TABLE_LEN);
}

int GNRHXK_PerformFullSyncSave(uint32_t* result) {
  if (Missing({result})) return -1;
  GnrRequest r;
  return ReadU32(On(122, r), result);
}

int GNRHXK_GetFullSyncSaveStatus(uint32_t* status) {
  if (Missing({status})) return -1;
  GnrRequest r;
  return ReadU32(On(123, r), status);
}

}  // extern "C"
