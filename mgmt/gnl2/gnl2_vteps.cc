// VTEP tables and VTEP configuration: network and routing-domain VTEPs,
// VTEP groups, trunk-port references, a network's multicast address and
// encapsulation, and single MAC-table entries.
#include "gnl2_table.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

namespace {

constexpr TableKind kVtep{GNL2_IOC_GET_VTEP_TABLE, GNL2HXK_VTEP_ENTRY_LEN, 2048};
constexpr TableKind kGlobalVtep{GNL2_IOC_GET_GLOBAL_VTEP_TABLE, GNL2HXK_GLOBAL_VTEP_ENTRY_LEN, 2048};
constexpr TableKind kVtepGroup{GNL2_IOC_GET_VTEP_GROUP_TABLE, GNL2HXK_VTEP_GROUP_ENTRY_LEN, 10240};
// The encapsulation the module has no name for.
constexpr uint32_t kEncapRefused = 3;

void PutDomain(Request* q, const uint8_t* routingDomainId, uint8_t global) {
  if (routingDomainId) std::memcpy(q->selector.domain.id, routingDomainId, sizeof q->selector.domain.id);
  q->selector.domain.global = global;
}

void PutVtep(Request* q, const Gnl2VtepDesc& d) {
  VtepEntry& e = q->entry.vtep;
  e.segmentId = d.segmentId;
  e.ip = d.ip;
  std::memcpy(e.mac, d.mac, sizeof e.mac);
  e.label = d.label;
  e.mode = d.mode;
}

int MacEntryCommand(uint32_t command, const char* sw, const char* switchId, uint32_t vni, const uint8_t innerMac[6],
                    uint32_t vtepIp, const uint8_t vtepMac[6], uint8_t flags) {
  if ((sw == nullptr && switchId == nullptr) || !ValidVni(vni) || innerMac == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  BoundedCopy(q.switchId, sizeof q.switchId, switchId);
  q.vni = vni;
  MacEntry& e = q.entry.mac;
  std::memcpy(e.innerMac, innerMac, sizeof e.innerMac);
  if (vtepMac) std::memcpy(e.vtepMac, vtepMac, sizeof e.vtepMac);
  e.vtepIp = vtepIp;
  e.flags = flags;
  return SendRecord(command, q);
}

int GroupReference(uint32_t command, const char* sw, uint32_t vni, uint32_t groupLabel) {
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.vni = vni;
  q.groupLabel = groupLabel;
  return SendRecord(command, q);
}

int Trunk(const char* sw, TrunkOperation op, const char* port, uint32_t vni, uint32_t mcastIp, uint8_t value) {
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  TrunkRecord r;
  std::memset(&r, 0, sizeof r);
  r.operation = op;
  BoundedCopy(r.switchName, sizeof r.switchName, sw);
  BoundedCopy(r.portName, sizeof r.portName, port);
  r.vni = vni;
  r.mcastIp = mcastIp;
  r.value = value;
  return SendRecord(GNL2_IOC_TRUNK, r);
}

}  // namespace

extern "C" {

int GNL2HXK_GetVTEPTable(const char* sw, uint32_t vni, const uint8_t* routingDomainId, uint8_t global,
                         GnrhxkList** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr || (!ValidVni(vni) && routingDomainId == nullptr && global == 0)) return GNL2HXK_BAD_PARAM;
  Request q = SwitchRequest(sw);
  q.vni = vni;
  PutDomain(&q, routingDomainId, global);
  return GetTable(kVtep, q, out);
}

int GNL2HXK_GetGlobalVTEPTable(const char* sw, GnrhxkList** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr) return GNL2HXK_BAD_PARAM;
  return GetTable(kGlobalVtep, SwitchRequest(sw), out);
}

// VNI 0 asks for every group of the switch.
int GNL2HXK_GetVTEPGroupTable(const char* sw, uint32_t vni, GnrhxkList** out) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr || vni > GNL2HXK_VNI_MAX) return GNL2HXK_BAD_PARAM;
  Request q = SwitchRequest(sw);
  q.vni = vni;
  return GetTable(kVtepGroup, q, out);
}

void GNL2HXK_ReleaseVTEPTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseGlobalVTEPTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseVTEPGroupTable(GnrhxkList* table) { ReleaseTable(table); }

int GNL2HXK_AddNetworkVTEP(const char* sw, uint32_t vni, const Gnl2VtepDesc* vtep) {
  if (sw == nullptr || !ValidVni(vni) || vtep == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.vni = vni;
  PutVtep(&q, *vtep);
  return SendRecord(GNL2_IOC_ADD_NETWORK_VTEP, q);
}

int GNL2HXK_DelNetworkVTEP(const char* sw, uint32_t vni, uint32_t vtepIp) {
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.vni = vni;
  q.entry.vtep.ip = vtepIp;
  return SendRecord(GNL2_IOC_DEL_NETWORK_VTEP, q);
}

int GNL2HXK_AddRoutingDomainVTEP(const char* sw, const uint8_t* routingDomainId, uint8_t global,
                                 const Gnl2VtepDesc* vtep) {
  if (sw == nullptr || (routingDomainId == nullptr && global == 0) || vtep == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  PutDomain(&q, routingDomainId, global);
  PutVtep(&q, *vtep);
  return SendRecord(GNL2_IOC_ADD_RD_VTEP, q);
}

int GNL2HXK_DelRoutingDomainVTEP(const char* sw, const uint8_t* routingDomainId, uint8_t global, uint32_t vtepIp) {
  if (sw == nullptr || (routingDomainId == nullptr && global == 0)) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  PutDomain(&q, routingDomainId, global);
  q.entry.vtep.ip = vtepIp;
  return SendRecord(GNL2_IOC_DEL_RD_VTEP, q);
}

int GNL2HXK_AddVTEPGroup(const char* sw, const Gnl2VtepGroupDesc* group) {
  if (sw == nullptr || group == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.groupLabel = group->groupLabel;
  VtepEntry& e = q.entry.vtep;
  e.ip = group->ip;
  std::memcpy(e.mac, group->mac, sizeof e.mac);
  e.label = group->label;
  e.mode = group->mode;
  return SendRecord(GNL2_IOC_ADD_VTEP_GROUP, q);
}

int GNL2HXK_DelVTEPGroup(const char* sw, uint32_t groupLabel) {
  if (sw == nullptr) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.groupLabel = groupLabel;
  return SendRecord(GNL2_IOC_DEL_VTEP_GROUP, q);
}

int GNL2HXK_NetworkRefVTEPGroup(const char* sw, uint32_t vni, uint32_t groupLabel) {
  return GroupReference(GNL2_IOC_NETWORK_REF_VTEP_GROUP, sw, vni, groupLabel);
}
int GNL2HXK_NetworkUnrefVTEPGroup(const char* sw, uint32_t vni, uint32_t groupLabel) {
  return GroupReference(GNL2_IOC_NETWORK_UNREF_VTEP_GROUP, sw, vni, groupLabel);
}

int GNL2HXK_RefNetworkOnTrunkPort(const char* sw, const char* port, uint32_t vni, uint8_t ref, uint8_t value) {
  return Trunk(sw, ref ? kTrunkRef : kTrunkUnref, port, vni, 0, value);
}

int GNL2HXK_SetRefNetworkMcastIP(const char* sw, uint32_t vni, uint32_t mcastIp) {
  return Trunk(sw, kTrunkMcastIp, nullptr, vni, mcastIp, 0);
}

int GNL2HXK_SetNetworkEncapType(const char* sw, uint32_t vni, uint32_t encapType) {
  if (sw == nullptr || !ValidVni(vni) || encapType == kEncapRefused) return Fail(EINVAL);
  EncapRecord r;
  std::memset(&r, 0, sizeof r);
  BoundedCopy(r.switchName, sizeof r.switchName, sw);
  r.vni = vni;
  r.type = encapType;
  return SendRecord(GNL2_IOC_SET_NETWORK_CFG, r);
}

int GNL2HXK_AddMACTableEntry(const char* sw, const char* switchId, uint32_t vni, const uint8_t innerMac[6],
                             uint32_t vtepIp, const uint8_t vtepMac[6], uint8_t flags) {
  return MacEntryCommand(GNL2_IOC_ADD_MAC_ENTRY, sw, switchId, vni, innerMac, vtepIp, vtepMac, flags);
}

int GNL2HXK_DelMACTableEntry(const char* sw, const char* switchId, uint32_t vni, const uint8_t innerMac[6],
                             uint32_t vtepIp, const uint8_t vtepMac[6], uint8_t flags) {
  return MacEntryCommand(GNL2_IOC_DEL_MAC_ENTRY, sw, switchId, vni, innerMac, vtepIp, vtepMac, flags);
}

}  // extern "C"
