// Port settings records from the host: whatever the key's data holds, a
// setting reads inside the record, refuses or applies, and leaves the
// switch's counts and the port's vector consistent.
//
// Input: byte 0 picks the port (bit 7: the uplink) and the key (low bits),
// byte 1 says set or get; the rest is the record's data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quillan_int.h"

using namespace ozn::quillan;

namespace {
QuillanSwitch* gSw = nullptr;

const char* const kKeys[] = {
    "ozn.quillan.mirror.port.conf",       "ozn.quillan.frp.port",
    "ozn.quillan.vlan.port",              "ozn.quillan.teaming.tx.uplinks.set",
    "ozn.quillan.overlay.port.filter.conf", "ozn.quillan.spoofguard.port.conf",
    "ozn.quillan.send.rarp",              "ozn.quillan.uplink.txqid",
    "ozn.quillan.uplink.rxqid",           "ozn.quillan.query.hw.cap",
    "ozn.quillan.query.sw.cap",           "ozn.quillan.port.block.status",
    "ozn.quillan.gnl2.vni.conf",          "ozn.quillan.port.dfw.filter.conf",
    "ozn.quillan.ipfix.granular.conf",    "ozn.quillan.port.kcp.conf",
    "ozn.quillan.port.numainfo.get",      "ozn.quillan.no.such.key",
};
constexpr size_t kNumKeys = sizeof kKeys / sizeof kKeys[0];

QuillanSwitch* MakeSwitch() {
  void* mem = std::calloc(1, sizeof(QuillanSwitch));
  auto* sw = new (mem) QuillanSwitch();
  static QuillanFastpath* none[QUILLAN_MAX_FASTPATHS] = {};
  sw->fastpaths = none;
  for (uint32_t i = 0; i < 2; ++i) {
    QuillanPort& p = sw->ports[i];
    p.magic = QUILLAN_PORT_MAGIC;
    p.portID = 100 + i;
    p.index = static_cast<uint8_t>(i);
    p.kind = i == 0 ? QUILLAN_PORT_GENERIC : QUILLAN_PORT_UPLINK;
    p.state = PORT_ENABLED;
    p.sw = sw;
    p.txUplinks = sw->portTxUplinks[i];
    p.readerOps = &rte_port_generic_reader_ops;
    p.writerOps = &rte_port_generic_writer_ops;
  }
  // the capability query keeps what the NIC reports in the uplink's writer
  sw->ports[1].writer = std::calloc(1, sizeof(QuillanUplinkCapData));
  return sw;
}
}  // namespace

// What the settings call outside their file, for one switch of two ports.
namespace ozn::quillan {
hxk_HeapID qHeap = nullptr;
const rte_port_reader_ops rte_port_generic_reader_ops{}, rte_port_generic_reader_ops_block{};
const rte_port_writer_ops rte_port_generic_writer_ops{}, rte_port_generic_writer_ops_block{};
const rte_port_reader_ops rte_port_vnic_reader_ops{}, rte_port_vnic_reader_ops_block{};
const rte_port_writer_ops rte_port_vnic_writer_ops{}, rte_port_vnic_writer_ops_block{};
void QLog(const char*, int, const char*, ...) {}
void Quillan_BumpGen(QuillanSwitch* sw, uint32_t slot, bool switchToo) {
  if (slot < QUILLAN_MAX_PORTS) sw->ports[slot].gen = sw->gen;
  if (switchToo) sw->switchGen = sw->gen;
  ++sw->gen;
}
HXK_ReturnStatus Quillan_FindByIDAndRefSW(uint32_t swID, QuillanSwitch** out) {
  if (swID != 0) return HXK_NOT_FOUND;
  ++gSw->refCount;
  *out = gSw;
  return HXK_OK;
}
HXK_ReturnStatus Quillan_SwitchPortID2FCID(uint32_t portID, uint32_t* swID, uint32_t* slot) {
  if (portID != 100 && portID != 101) return HXK_NOT_FOUND;
  *swID = 0;
  *slot = portID - 100;
  return HXK_OK;
}
void Quillan_FastpathWriteLock() {}
void Quillan_FastpathWriteUnlock() {}
void Quillan_WaitForGracePeriod(QuillanSwitch*) {}
// The overlay configuration's buffer address is the calling module's; the
// receive filters take it from here.
HXK_ReturnStatus Quillan_TesQPortOverlayFilterConfgSet(QuillanSwitch*, uint32_t, const uint8_t*) { return HXK_OK; }
HXK_ReturnStatus Quillan_TesQPortRefreshUplinkRxFilter(QuillanSwitch*, uint32_t, bool) { return HXK_OK; }
// The device name's address is the calling module's too; the node of any
// name is 1. No vNIC here asks for its VM's nodes.
uint32_t Quillan_GetDevNUMAID(const char*) { return 1; }
HXK_ReturnStatus Quillan_IsLLVM(uint32_t, bool* latencySensitive) {
  *latencySensitive = false;
  return HXK_OK;
}
HXK_ReturnStatus Quillan_GetNUMAMaskByWorldID(uint32_t, uint64_t* mask, uint32_t*) {
  *mask = 0;
  return HXK_OK;
}
bool rte_port_uplink_is_tesq_supported(void*) { return false; }
void rte_port_uplink_set_rxf_ops(void*, QuillanUplinkRxfApplyFn, QuillanUplinkRxfRemoveFn) {}
HXK_ReturnStatus Quillan_OffloadGeneveAssist(QuillanPort*, hxk_QuillanMbuf*, hxk_QuillanMbuf**, uint32_t*) {
  return HXK_OK;
}
HXK_ReturnStatus Quillan_OffloadOBOAssist(QuillanPort*, hxk_QuillanMbuf*, hxk_QuillanMbuf**, uint32_t*) {
  return HXK_OK;
}
}  // namespace ozn::quillan

extern "C" {
void* hxk_HeapAlloc(hxk_HeapID, hxk_uint64 size) { return std::malloc(size); }
void hxk_HeapFree(hxk_HeapID, void* block) { std::free(block); }
void hxk_SpinlockLock(hxk_Spinlock) {}
void hxk_SpinlockUnlock(hxk_Spinlock) {}
// The NIC's capabilities change with every query, so each is fetched again.
HXK_ReturnStatus hxk_QuillanUplinkCheckCapability(hxk_PortID, uint32_t cap, hxk_Bool* has) {
  static uint32_t round = 0;
  if (cap == 4) ++round;
  *has = cap == 21 || ((cap == 9 || cap == 10 || cap == 26 || cap == 38) && (round + cap) % 2 == 0);
  return HXK_OK;
}
HXK_ReturnStatus hxk_QuillanUplinkGetCapabilityData(hxk_PortID, uint32_t, void* data, uint32_t len) {
  std::memset(data, 0, len);
  return HXK_OK;
}
void hxk_LogNoLevel(hxk_uint32, const char*, ...) {}
HXK_ReturnStatus hxk_QuillanPortGetVMWorldID(hxk_PortID, uint32_t*) { return HXK_NOT_FOUND; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  if (gSw == nullptr) gSw = MakeSwitch();
  QuillanPort* port = &gSw->ports[(data[0] & 0x80u) ? 1 : 0];
  const char* key = kKeys[(data[0] & 0x7Fu) % kNumKeys];
  // The record exactly as long as its header says: the data ends where the
  // buffer does, so any read past it is caught.
  uint32_t dataLen = static_cast<uint32_t>(size - 2);
  std::vector<uint8_t> rec(QUILLAN_PASSTHRU_HDR + dataLen);
  std::strncpy(reinterpret_cast<char*>(rec.data()), key, 127);
  std::memcpy(rec.data() + 128, &dataLen, 4);
  std::memcpy(rec.data() + QUILLAN_PASSTHRU_HDR, data + 2, dataLen);
  uint32_t outLen = 0;
  if (data[1] & 1u)
    (void)Quillan_PortPassthruGet(port, rec.data(), static_cast<uint32_t>(rec.size()));
  else
    (void)Quillan_PortPassthruSet(port, rec.data(), static_cast<uint32_t>(rec.size()), nullptr,
                                  (data[1] & 2u) ? nullptr : &outLen);
  // what a set leaves behind must add up
  uint32_t vniPorts = gSw->ports[0].hasVni + gSw->ports[1].hasVni;
  if (((gSw->ports[0].flags & QUILLAN_PF_OVERLAY) != 0) != (gSw->ports[0].hasVni != 0)) std::abort();
  uint32_t ipfixPorts = (gSw->ports[0].flags & 0x8u) ? 1u : 0u;
  if (gSw->numVniPorts != vniPorts || gSw->numIpfixPorts != ipfixPorts) std::abort();
  for (QuillanPort& p : gSw->ports)
    if (((p.flags & 0x8u) != 0) != (p.ipfixSampleBits != nullptr)) std::abort();
  if (gSw->refCount != 0) std::abort();
  Quillan_PortSettingsRelease(&gSw->ports[0]);
  Quillan_PortSettingsRelease(&gSw->ports[1]);
  gSw->numIpfixPorts = 0;
  return 0;
}
