// NS requests from the device: whatever a request holds, the instance
// check and the dispatch read inside the request, write inside the answer
// buffer and report no more than it holds, and leave each port's
// histogram block and measuring tables in step.
//
// Input: requests of one open device, each a 4-byte head (byte 0 bit 0:
// the set command, else the query; bytes 1-2: the answer buffer's length in
// units of 4 bytes, 0 for none; byte 3: the request's length) and the
// request, exactly as long as that (or as what is left).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quillan_int.h"

using namespace ozn::quillan;

namespace {
QuillanSwitch* gSw = nullptr;
QuillanFastpath gFp[2];

void Qlm(void*, rte_port_qlm* q) {
  q->n = 2;
  q->lcore[0] = 0;
  q->lcore[1] = 1;
}

QuillanSwitch* MakeSwitch() {
  void* mem = std::calloc(1, sizeof(QuillanSwitch));
  auto* sw = new (mem) QuillanSwitch();
  // Slot 0 a vNIC, 1 an uplink, 2 a blocked vNIC, 3 a generic port, 4 a
  // vNIC not enabled.
  const uint32_t kinds[] = {QUILLAN_PORT_VNIC, QUILLAN_PORT_UPLINK, QUILLAN_PORT_VNIC, QUILLAN_PORT_GENERIC,
                            QUILLAN_PORT_VNIC};
  for (uint32_t i = 0; i < 5; ++i) {
    QuillanPort& p = sw->ports[i];
    p.magic = QUILLAN_PORT_MAGIC;
    p.portID = 100 + i;
    p.index = static_cast<uint8_t>(i);
    p.kind = kinds[i];
    p.state = i == 4 ? PORT_ATTACHED : PORT_ENABLED;
    if (i == 2) p.flags |= QUILLAN_PF_BLOCKING;
    p.sw = sw;
    p.readerOps = p.kind == QUILLAN_PORT_UPLINK ? &rte_port_uplink_reader_ops
                  : p.kind == QUILLAN_PORT_VNIC  ? (i == 2 ? &rte_port_vnic_reader_ops_block : &rte_port_vnic_reader_ops)
                                                 : &rte_port_generic_reader_ops;
    p.writerOps = p.kind == QUILLAN_PORT_UPLINK ? &rte_port_uplink_writer_ops
                  : p.kind == QUILLAN_PORT_VNIC  ? (i == 2 ? &rte_port_vnic_writer_ops_block : &rte_port_vnic_writer_ops)
                                                 : &rte_port_generic_writer_ops;
  }
  return sw;
}

bool Measuring(const QuillanPort& p) {
  return p.readerOps == &rte_port_vnic_reader_ops_ns || p.readerOps == &rte_port_uplink_reader_ops_ns;
}
}  // namespace

// What the NS code calls outside its file, for one switch and two lcores.
namespace ozn::quillan {
const rte_port_reader_ops rte_port_generic_reader_ops{.f_qlm_get = Qlm},
    rte_port_generic_reader_ops_block{.f_qlm_get = Qlm};
const rte_port_writer_ops rte_port_generic_writer_ops{.f_qlm_get = Qlm},
    rte_port_generic_writer_ops_block{.f_qlm_get = Qlm};
const rte_port_reader_ops rte_port_vnic_reader_ops{.f_qlm_get = Qlm},
    rte_port_vnic_reader_ops_block{.f_qlm_get = Qlm};
const rte_port_writer_ops rte_port_vnic_writer_ops{.f_qlm_get = Qlm},
    rte_port_vnic_writer_ops_block{.f_qlm_get = Qlm};
const rte_port_reader_ops rte_port_uplink_reader_ops{.f_qlm_get = Qlm};
const rte_port_writer_ops rte_port_uplink_writer_ops{.f_qlm_get = Qlm};
QuillanFastpath* quillanFastpaths[QUILLAN_MAX_FASTPATHS] = {&gFp[0], &gFp[1]};

QuillanPort* rte_port_vnic_port_of(void*) { return &gSw->ports[0]; }
QuillanPort* rte_port_uplink_reader_port(void*) { return &gSw->ports[1]; }
QuillanPort* rte_port_uplink_writer_port(void*) { return &gSw->ports[1]; }
void* Quillan_HeapAlign(size_t size, size_t align) { return std::aligned_alloc(align, (size + align - 1) / align * align); }
void Quillan_HeapFree(void* block) { std::free(block); }
HXK_ReturnStatus Quillan_FindByIDAndRefSW(uint32_t swID, QuillanSwitch** out) {
  if (swID != 0) return HXK_NOT_FOUND;
  ++gSw->refCount;
  *out = gSw;
  return HXK_OK;
}
void Quillan_SWDeref(QuillanSwitch* sw) { --sw->refCount; }
QuillanSwitch* const* Quillan_LockSwitchTable(uint32_t* count) {
  static QuillanSwitch* table[QUILLAN_MAX_SWITCHES];
  table[0] = gSw;
  *count = 1;
  return table;
}
void Quillan_UnlockSwitchTable() {}
void Quillan_FastpathReadLock() {}
void Quillan_FastpathReadUnlock() {}
void Quillan_FastpathWriteLock() {}
void Quillan_FastpathWriteUnlock() {}
void Quillan_WaitForGracePeriod(QuillanSwitch*) {}
void Quillan_InitFastpathPort(QuillanSwitch*, uint32_t, void*, void*, const rte_port_reader_ops*,
                              const rte_port_writer_ops*) {}
// The harness's switches have no receive-queue filters, for which the query
// answers not ready.
HXK_ReturnStatus Quillan_TesQGetRXQFilterInfo(QuillanSwitch*, uint32_t, uint8_t*, uint32_t*) { return HXK_NOT_READY; }
}  // namespace ozn::quillan

extern "C" {
void hxk_SpinlockLock(hxk_Spinlock) {}
void hxk_SpinlockUnlock(hxk_Spinlock) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (gSw == nullptr) gSw = MakeSwitch();
  uint8_t state = 0;
  for (size_t at = 0; at + 4 <= size;) {
    const uint32_t cmd = (data[at] & 1u) ? QUILLAN_NS_SET : QUILLAN_NS_QUERY;
    const uint32_t outLen = 4u * (data[at + 1] | uint32_t(data[at + 2]) << 8);
    const size_t inLen = std::min<size_t>(data[at + 3], size - at - 4);
    // Request and answer each exactly as long as the device would make them.
    std::vector<uint8_t> in(data + at + 4, data + at + 4 + inLen);
    std::vector<uint8_t> out(outLen);
    at += 4 + inLen;
    uint32_t len = outLen;
    HXK_ReturnStatus st = Quillan_NsHandleInstance(&state, cmd, inLen ? in.data() : nullptr,
                                                   static_cast<uint32_t>(inLen), outLen ? out.data() : nullptr, &len);
    if (st == HXK_OK)
      st = Quillan_NsDispatch(cmd, in.data(), static_cast<uint32_t>(inLen), outLen ? out.data() : nullptr, &len);
    if (st == HXK_OK && len > outLen) std::abort();
    if (gSw->refCount != 0) std::abort();
    for (const QuillanPort& p : gSw->ports) {
      if (Measuring(p) && p.nsHisto == nullptr) std::abort();
      if (((p.flags & QUILLAN_PF_NS) != 0) != Measuring(p)) std::abort();
    }
  }
  // The instance goes as the device's close makes it go.
  Quillan_NsCleanupInstance(&state);
  for (const QuillanPort& p : gSw->ports)
    if (p.nsHisto != nullptr || Measuring(p)) std::abort();
  return 0;
}
