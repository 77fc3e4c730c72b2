// The service-insertion classifier: its ports (one per guest vNIC), its
// instances (one per service-insertion filter of the engine), the failed
// service paths, path selection, the NSH it writes and the checks of what
// comes back from a chain.
#pragma once

#include <cstdint>

#include "hxk/pkt.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_si_internal.h"

namespace lumo {

struct LumoPktfilFilter;
struct PelixClassifierInstance;

constexpr uint32_t kPelixVifIdLen = 48;

struct PelixClassifierPort {
  PelixClassifierInstance* instance;  // read under RCU; withdrawn by compare-and-swap
  ozn_HashLink link;
  char vifId[kPelixVifIdLen];
  uint8_t mac[6];
  uint32_t refCount;  // under the global lock
};

struct PelixFlowProgEntry {
  ozn_HashLink link;
  uint32_t flowId;  // as it stands in the NSH
  uint32_t action;
  uint8_t age;
};

struct PelixClassifierInstance {
  pf_filter_glue* filter;
  ozn_HashTable* flowProg;
  uint64_t detached;
  uint8_t detachRequested;
  hxk_Spinlock flowLock;
  uint8_t flowProgValid;
  uint32_t flowProgGeneration;  // atomic
  LumoSiDeferred deferred;
  char vifId[kPelixVifIdLen];  // of the port it was published on, for logs
};

// What the engine's filter instance keeps for the classifier.
struct PelixClassifierSlots {
  PelixClassifierPort* port;          // one reference
  PelixClassifierInstance* instance;  // freed by PelixClassifierSlotsFree
  uint32_t flowCounter;               // advanced per new connection
};

// The connection's service-insertion state kept by the engine (40 bytes).
struct __attribute__((packed)) LumoSIState {
  uint32_t programmedGeneration;
  uint32_t failedSpiGeneration;
  uint8_t flowId[4];  // network order
  uint16_t scid;
  uint8_t kind;  // kSiState*
  uint8_t failureAction;  // 1 allow, 2 drop
  uint8_t fwdNextHop[6];
  uint8_t fwdSi;
  uint8_t fwdTtl;
  uint32_t fwdSpi;
  uint8_t revNextHop[6];
  uint8_t revSi;
  uint8_t revTtl;
  uint32_t revSpi;
};
static_assert(sizeof(LumoSIState) == 40 && offsetof(LumoSIState, kind) == PF_SVC_PATH_STATUS &&
              offsetof(LumoSIState, flowId) == PF_SVC_PATH_HOST_LOCAL);

enum : uint8_t { kSiStateNoChain = 0, kSiStatePath = 1, kSiStateDecided = 2, kSiStateNoPath = 3 };
enum : uint8_t { kSiActionAllow = 1, kSiActionDrop = 2 };
enum : int { kSiDirToGuest = 1, kSiDirFromGuest = 2 };
enum : uint32_t { kFlowActionNone = 0, kFlowActionFailure = 4 };

// Why returned packets were dropped, counted module-wide.
struct PelixReturnedStats {
  uint64_t dropped[kNshVerdicts];  // indexed by LumoSiNshVerdict
  uint64_t stripFailed;
};

// ---- state -------------------------------------------------------------------
HXK_ReturnStatus LUMOPelixClassifierGlobalInit();
void LUMOPelixClassifierGlobalFini();
HXK_ReturnStatus LUMOPelixClassifierPortLookupOrCreate(const char* vifId, const uint8_t mac[6],
                                                       PelixClassifierPort** out, bool lookupOnly);
void LUMOPelixClassifierPortRelease(PelixClassifierPort* port);
HXK_ReturnStatus LUMOPelixClassifierPFRegister(pf_filter_glue* filter, LumoPktfilFilter* record,
                                               PelixClassifierSlots* slots);
HXK_ReturnStatus LUMOPelixClassifierPFUnregister(pf_filter_glue* filter, PelixClassifierSlots* slots);
// With the filter record's lock held; true once nothing can reach the instance.
bool LUMOPelixClassifierDetach(PelixClassifierSlots* slots, const char* vifId);
// What the engine frees with its filter instance.
void PelixClassifierSlotsFree(PelixClassifierSlots* slots);

void LUMOPelixClassifierFailSPI(uint32_t spi);
void LUMOPelixClassifierUnfailSPI(uint32_t spi);
uint32_t LumoPelixFailedSpiGeneration();
// Inside a read section.
bool LumoPelixSpiFailed(uint32_t spi);

uint32_t LUMOPelixGetNumClassifierPorts();
HXK_ReturnStatus LUMOPelixGetFailedSpiHashTblSize(uint64_t* count);
using PelixFailedSpiWriter = bool (*)(uint32_t spi, void* buffer);
HXK_ReturnStatus LUMOPelixGetFailedSpiHashTblEntries(PelixFailedSpiWriter writer, void* buffer, uint64_t* count);
HXK_ReturnStatus LUMOPelixGetFlowProgHashTblSize(const char* vifId, uint64_t* count);
using PelixFlowProgWriter = bool (*)(const PelixFlowProgEntry* entry, void* buffer);
HXK_ReturnStatus LUMOPelixGetFlowProgHashTblEntries(const char* vifId, PelixFlowProgWriter writer, void* buffer,
                                                    uint64_t* count);
const PelixReturnedStats& LumoPelixReturnedStats();

// ---- path selection and the NSH it gives ---------------------------------------
// The 16 key bytes are `first` then `second`, each least significant byte
// first. 0, or 0xbad0001 when no chain has the UUID.
HXK_ReturnStatus LUMOPelixClassifierSelectPath(uint64_t first, uint64_t second, int dir, LumoSIState* state,
                                               uint32_t* counter, PelixClassifierInstance* instance);
// The block for a packet of `dir` (1 toward the guest, 2 from it); false
// for another direction.
bool LumoPelixBuildNsh(const LumoSIState& state, int dir, const uint8_t returnMac[6], LumoSiNsh* nsh,
                       const uint8_t** nextHop);

// The guest post stages' receive observations of traced packets that carry
// an NSH; a traced packet whose round identifier cannot be read is dropped.
void LUMOPelixClassifierReportReceived(hxk_PktList* list);

// The pre stages' batch of `dir`; redirected packets leave with their NSH.
void LUMOPelixClassifierClassify(uint32_t portId, PelixClassifierPort* port, hxk_PktList* list, int dir);

// ---- connections and returned packets ------------------------------------------
// Inside a read section: 0 no decision, 1 allow, else drop.
uint32_t LUMOPelixClassifierFlowUse(PelixClassifierInstance* instance, LumoSIState* state, int dir);
HXK_ReturnStatus LUMOPelixClassifierFlowDelete(PelixClassifierInstance* instance, const LumoSIState* state);
// Stores the action a returned NSH block asks for its flow.
void LumoPelixProgramFlow(PelixClassifierInstance* instance, const uint8_t* nsh, uint32_t length);
void LUMOPelixClassifierHandleFlowProgramming(uint32_t portId, PelixClassifierPort* port, hxk_PktList* list);
// Drops (and counts) returned packets whose NSH is not well-formed user
// traffic; packets without one go on.
void LUMOPelixClassifierDropOAM(uint32_t portId, hxk_PktList* list);
// Removes the service-path data; 0, 0xbad0003 when there was none, or the
// failure.
HXK_ReturnStatus LUMOPelixStripNSH(hxk_Pkt* pkt);
// Strips every packet's service-path data; a packet whose data cannot be
// removed is dropped (and counted).
void LUMOPelixClassifierClearMetadata(uint32_t portId, hxk_PktList* list);
// References into the packet's service-path data; 0xbad0001 when its NSH
// is not 24 bytes.
HXK_ReturnStatus LUMOPelixGetNSH(hxk_Pkt* pkt, uint8_t** nextHop, uint8_t** nsh);

}  // namespace lumo
