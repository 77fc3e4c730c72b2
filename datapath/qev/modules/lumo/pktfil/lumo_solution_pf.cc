// The engine as the two solutions the agents run: the firewall (0), and
// service insertion (1), whose packets all pass since its traffic is
// classified elsewhere.
#include "lumo_mem.h"
#include "lumo_pktfil.h"

#include <atomic>
#include <cstring>

#include "lumo2pf/lumo2pf.h"
#include "lumo_pf/pf_export.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pfvar.h"

namespace lumo {

namespace {

// Agents made side by side each set it (to the same walk).
std::atomic<LumoFilterIterator> gFilterIterator{nullptr};

pf_filter_glue* Glue(void* engine) { return static_cast<pf_filter_glue*>(engine); }

// The engine argument is the address of the filter's own handle field, so PFRegisterFilter fills
// the filter directly. The links back to the filter are set only after that succeeds, since there
// is no glue to write to otherwise.
HXK_ReturnStatus CreateFilter(void** engine, LumoPktfilFilter* f, void* arg) {
  auto** out = reinterpret_cast<pf_filter_glue**>(engine);
  HXK_ReturnStatus rc = PFRegisterFilter(out, f->vifId, f->vmUuid, f->kind);
  if (rc != HXK_OK) return rc;
  (*out)->host = f;
  (*out)->host_vif = f->vifId;
  // Runs once the handle and its back links are in place, so the hook sees a filter that is
  // already attached.
  LUMOLBOnFilterCreate(f);
  // A service-insertion filter classifies its vNIC's traffic; one without a
  // port to classify on is kept, unregistered.
  if (f->kind == 2) PFRegisterPelixFilter(*out, f);
  return rc;
}

// Chooses by kind just as CreateFilter does, so f->kind must not change in between. A null f takes
// the plain path.
HXK_ReturnStatus DestroyFilter(void* engine, LumoPktfilFilter* f) {
  return f && f->kind == 2 ? PFUnregisterPelixFilter(Glue(engine)) : PFUnregisterFilter(Glue(engine));
}

// Both solutions store into the same variable, so the last iterator set serves both. The release
// store pairs with the acquire load in PFRunFilterIterator.
HXK_ReturnStatus SetFilterIterator(LumoFilterIterator iterator) {
  gFilterIterator.store(iterator, std::memory_order_release);
  return HXK_OK;
}

// The service insertion argument is ignored and the engine is given 0 in its place.
HXK_ReturnStatus FilterPacket(void* engine, hxk_PktList* list, int dir, int fromSlowPath, lumo_pkt_result* result,
                              int8_t, lumo_flow_record* meta) {
  return PFFilterPacket(Glue(engine), list, dir, fromSlowPath, result, 0, meta);
}

}  // namespace

void LUMOFWPrefetchStates(LumoSolution* s, LumoPktfilFilter* f, hxk_PktList* list, int dir) {
  // Comparing the function pointer tells the firewall solution from the Pelix one, whose packets
  // never reach the engine's filter and so gain nothing from a prefetch.
  if (s && s->ops.processPackets == FilterPacket && f->engine) PFPrefetchStates(Glue(f->engine), list, dir);
}

namespace {

// Leaves the packet list alone and only fills in the verdict. The record fields are zeroed so that
// the caller does not read values left from an earlier packet.
HXK_ReturnStatus PelixFilterPacket(void*, hxk_PktList*, int, int, lumo_pkt_result* result, int8_t,
                                   lumo_flow_record* meta) {
  result->disposition = PF_DISP_PASS;
  if (meta) {
    meta->rule_id = 0;
    meta->reason = 0;
    meta->encryption_mode = 0;
  }
  return HXK_OK;
}

HXK_ReturnStatus ProcessIoctl(void* engine, uint32_t command, void* body, uint32_t len, uint32_t* status) {
  return HXK_ReturnStatus(LUMOToPFIoctl(Glue(engine), command, body, len, status));
}

// A filter without a kif has nothing to purge, which counts as success.
HXK_ReturnStatus StatePurge(void* engine, void*) {
  if (pfi_kif* kif = PFKif(Glue(engine))) LumoPurgeExpired(kif);
  return HXK_OK;
}

HXK_ReturnStatus GetVersion(void* engine, uint32_t* version) {
  pfi_kif* kif = PFKif(Glue(engine));
  if (!kif) return HXK_FAILURE;
  *version = kif->export_version;
  hxk_LogLevel(gLumo.log, 6, "Version %d\n", int(*version));
  return HXK_OK;
}

// Any state other than kSlowPathAttached clears the flag. The atomic or and and change just this
// bit, so concurrent updates to other bits of the flags are not lost.
HXK_ReturnStatus SetKifFlags(void* engine, uint32_t state) {
  pfi_kif* kif = PFKif(Glue(engine));
  if (!kif) return HXK_FAILURE;
  hxk_LogLevel(gLumo.log, 6, "setting slow path kif flag to %d\n", state == kSlowPathAttached ? 1 : 0);
  if (state == kSlowPathAttached) {
    __atomic_fetch_or(&kif->flags, uint32_t(PF_KIF_FLAG_L7_DPI_LINK_UP), __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(&kif->flags, ~uint32_t(PF_KIF_FLAG_L7_DPI_LINK_UP), __ATOMIC_RELAXED);
  }
  return HXK_OK;
}

// The solution is heap allocated because LUMOFWUnregisterSolution releases it with LUMOFree. If
// registration fails the table has not taken it, so it is freed here.
HXK_ReturnStatus Register(uint32_t id, const LumoSolutionOps& ops) {
  auto* s = static_cast<LumoSolution*>(LUMOAlloc(sizeof(LumoSolution)));
  if (!s) {
    hxk_LogLevel(gLumo.log, 4, "cannot alloc memory\n");
    return HXK_NO_MEMORY;
  }
  s->id = id;
  // Copied by value, so the caller's ops may live on its stack.
  s->ops = ops;
  HXK_ReturnStatus st = LUMOFWRegisterSolution(s);
  if (st != HXK_OK) LUMOFree(s);
  return st;
}

}  // namespace

// Finds the host filter through the glue kept in drop_report_ctx. The filter is told 1 or 0 while
// the caller gets its value back unchanged: for 5 the filter gets 1 and the return is 5.
int LumoSetRuleConfigured(pfi_kif* kif, int configured) {
  auto* g = kif ? static_cast<pf_filter_glue*>(kif->drop_report_ctx) : nullptr;
  if (g && g->host) LUMOPktfilSetRuleConfigured(static_cast<LumoPktfilFilter*>(g->host), configured ? 1 : 0);
  return configured;
}

// The engine itself is attached by module start-up before this.
HXK_ReturnStatus PFRegisterSolution() {
  LumoSolutionOps ops{};
  ops.createFilter = CreateFilter;
  ops.destroyFilter = DestroyFilter;
  ops.setFilterIterator = SetFilterIterator;
  ops.processIoctl = ProcessIoctl;
  ops.processPackets = FilterPacket;
  ops.statePurge = StatePurge;
  ops.savedStateLen = PFGetSavedStateLen;
  ops.exportState = PFExportState;
  ops.importState = PFImportState;
  ops.getVersion = GetVersion;
  ops.setKifFlags = SetKifFlags;
  return Register(kLumoSolutionFirewall, ops);
}

// Differs from the firewall table in its packet handler and in leaving getVersion and setKifFlags
// unset. The braces make those null, so LUMOFWGetVersion and LUMOFWSetSlowPathKifFlag return
// HXK_FAILURE for this solution.
HXK_ReturnStatus PFRegisterPelixSolution() {
  LumoSolutionOps ops{};
  ops.createFilter = CreateFilter;
  ops.destroyFilter = DestroyFilter;
  ops.setFilterIterator = SetFilterIterator;
  ops.processIoctl = ProcessIoctl;
  ops.processPackets = PelixFilterPacket;
  ops.statePurge = StatePurge;
  ops.savedStateLen = PFGetSavedStateLen;
  ops.exportState = PFExportState;
  ops.importState = PFImportState;
  return Register(kLumoSolutionServiceInsertion, ops);
}

HXK_ReturnStatus PFUnregisterSolution() { return LUMOFWUnregisterSolution(kLumoSolutionFirewall); }
HXK_ReturnStatus PFUnregisterPelixSolution() { return LUMOFWUnregisterSolution(kLumoSolutionServiceInsertion); }

// Does nothing until an agent has set an iterator. The pointer is loaded once, so the one tested
// is the one called.
void PFRunFilterIterator() {
  if (LumoFilterIterator it = gFilterIterator.load(std::memory_order_acquire)) it(nullptr);
}

}  // namespace lumo
