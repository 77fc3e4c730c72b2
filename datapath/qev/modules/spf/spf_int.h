// Service path module: records, globals and the calls its files share.
#pragma once

#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/pkt.h"
#include "hxk/port.h"
#include "ozn_core.h"
#include "ozn_hash_common.h"
#include "ozn_spf.h"

namespace ozn::spf {

// Defines the state the module hangs on switch objects and the counters, logging macros and calls
// built around it. An SPFInstance sits in a portset slot and a guest or service record in a port
// slot; both records point back to the instance, and guests are also hashed by spMac in its
// guestTable. The kind word tells which record a port slot holds. Records come zeroed from Alloc,
// so null handles and zero port numbers mean not set up yet.
enum : uint32_t { kKindGVM = 1, kKindSVM = 2 };
constexpr uint32_t kPortsetSlot = 1;
// One slot serves both record kinds, which is why a port is either a guest or a service and the
// enabling code checks for the other kind first.
constexpr uint32_t kPortSlot = 11;
// Sizes the table's allocation and is passed to its initialisation as well, so both must use this
// one constant.
constexpr uint32_t kGuestBuckets = 1024;
constexpr uint64_t kSvcTxSlot = OZN_PKT_ATTR_SLOT_BASE + 1;  // 0x3e8f6798adcf2301
constexpr uint32_t kSvcTxKind = 2;

// Counters of SPFPortStats.
enum SpfPortStat {
  // The last enumerator is the count, 8 here, and sizes SPFInstance::stats. New counters go before
  // it.
  kSteeredSent, kSteeredDropped, kReturnRx, kReturnDropped, kReturnUnconfigured, kReturnUntagged,
  kReturnBadFlags, kReturnNoGuest, kSpfPortStats
};
// One block of SPFGVMPortStats (input block first, then output).
enum GvmStat {
  // kGvmStats is 14, so a guest record holds 28 counters: 0 to 13 for input and 14 to 27 for
  // output.
  kRx, kSteered, kReturned, kUntagged, kPassed, kDropped, kCopied, kCopyFail, kReserved, kBadFlags,
  kSvcTxFail, kInSpfFail, kRestoreFail, kDirMismatch, kGvmStats
};
enum SvmStat {
  kFromSvm, kFromSvmForwarded, kFromSvmDropped, kFromSvmUntagged, kFromSvmBadFlags, kFromSvmMarkFail,
  kFromSvmNotWritable, kToSvm, kToSvmRestored, kToSvmDropped, kToSvmCopied, kToSvmUntagged,
  kToSvmRestoreFail, kSvmStats
};

// Lives from SPF_CreateInstance to SPF_DeleteInstance and holds one module use count for that
// time.
struct SPFInstance {
  char portsetName[128];
  ozn_HashTable* guestTable;
  // Changed atomically as guest records come and go. While this or serviceCount is non-zero the
  // instance cannot be deleted, because the records point to it.
  uint32_t guestCount;
  uint32_t serviceCount;
  // Zero while no service-path port is connected; SPFPortPropSet relies on that to decide whether
  // to connect one.
  uint32_t spfPort;
  hxk_IOChainHandle spfIn;
  hxk_IOChainHandle spfOut;
  uint64_t stats[kSpfPortStats];
};

struct SPFGVMPort {
  uint32_t port;
  // Must stay the second 32-bit word in both record types, since SlotRecord reads it before it
  // knows which type it has.
  uint32_t kind;
  SPFInstance* instance;
  uint64_t stats[2 * kGvmStats];
  // The hash key. It must be filled in before the record is inserted and stay unchanged while the
  // record is in the table.
  uint8_t spMac[6];
  ozn_HashRcuLink link;
  // Handed to the deferred call instead of the record; FreeGuestCB subtracts this field's offset
  // to get back to the allocation.
  uint64_t deferLink;
  hxk_IOChainHandle in;
  hxk_IOChainHandle out;
};

struct SPFSVMPort {
  uint32_t port;
  uint32_t kind;
  SPFInstance* instance;
  uint64_t stats[kSvmStats];
  // Copied from the port's unicast address when the service is set up, not from a property as a
  // guest's spMac is.
  uint8_t mac[6];
  hxk_IOChainHandle in;
  hxk_IOChainHandle out;
};

// Relaxed order is enough because a counter guards no other data. Adding zero skips the atomic
// write altogether.
inline void Count(uint64_t* c, uint64_t n = 1) {
  if (n) __atomic_add_fetch(c, n, __ATOMIC_RELAXED);
}
// With SPF_DIR_OUTPUT, kReturned lands at 14 + 2 = 16; any other dir value selects the input
// block, index 2.
inline uint64_t* GvmStatOf(SPFGVMPort* g, uint32_t dir, GvmStat s) {
  return &g->stats[(dir == SPF_DIR_OUTPUT ? kGvmStats : 0) + s];
}

// ---- globals (spf_main.cc) ----
extern hxk_ModuleID gModuleID;
extern hxk_HeapID gHeap;
// Holds invalid values until init_module has a heap and a lock domain, so no lock may be created
// from it earlier.
extern ozn_LockCreateRecord gLockProps;
extern hxk_LogHandle gLog;
extern hxk_LogHandle gLogThrottled;
extern hxk_PktAttrHandle gFcAttr;
extern uint64_t gSvcTxHandle;
extern int isLiveUpgrade;
extern const uint8_t kSpfPortMac[6];

void* Alloc(uint64_t size);  // zero-filled, module heap
void Free(void* p);

// Log lines: errors "<log>: <fn>:<line>: [ozn@...]<text>", the others
// "<fn>:<line>:[ozn@...]<text>" when the log's level reaches `level`.
void LogError(hxk_LogHandle log, const char* fn, int line, const char* fmt, ...) HXK_PRINTF(4, 5);
void LogInfo(hxk_LogHandle log, int level, const char* fn, int line, const char* fmt, ...) HXK_PRINTF(5, 6);
bool LogOn(hxk_LogHandle log, int level);
const char* St(HXK_ReturnStatus st);

// Errors are not gated by a level, so the arguments are evaluated every time.
#define SPF_ERR(...) ::ozn::spf::LogError(::ozn::spf::gLog, __func__, __LINE__, __VA_ARGS__)
#define SPF_ERR_T(...) ::ozn::spf::LogError(::ozn::spf::gLogThrottled, __func__, __LINE__, __VA_ARGS__)
// The arguments are evaluated only when the level is reached, so they must have no side effects
// the caller depends on.
#define SPF_LOG(level, ...)                                                           \
  do {                                                                                \
    if (::ozn::spf::LogOn(::ozn::spf::gLog, level))                                   \
      ::ozn::spf::LogInfo(::ozn::spf::gLog, level, __func__, __LINE__, __VA_ARGS__);  \
  } while (0)
// Per-packet traces of the packet path, gated by a level read once per list.
#define SPF_TRACE(on, ...)                                                      \
  do {                                                                          \
    if (on) ::ozn::spf::LogInfo(::ozn::spf::gLog, 10, __func__, __LINE__, __VA_ARGS__); \
  } while (0)
#define SPF_LOG_T(level, ...)                                                                  \
  do {                                                                                         \
    if (::ozn::spf::LogOn(::ozn::spf::gLogThrottled, level))                                   \
      ::ozn::spf::LogInfo(::ozn::spf::gLogThrottled, level, __func__, __LINE__, __VA_ARGS__);  \
  } while (0)
#define SPF_MAC_FMT "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
// Expands its argument six times, to match the six fields of SPF_MAC_FMT; pass a plain array or
// pointer.
#define SPF_MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// ---- instances and ports (spf_main.cc) ----
HXK_ReturnStatus SPF_CreateInstance(hxk_Portset* ps, SPFInstance** out);
HXK_ReturnStatus SPF_DeleteInstance(hxk_Portset* ps);
// Writes *out only on HXK_OK, as do SPF_GetGVMPort and SPF_GetSVMPort, so callers start from a
// null pointer.
HXK_ReturnStatus SPF_InstanceFindFromPortset(hxk_Portset* ps, SPFInstance** out);
HXK_ReturnStatus SPF_CPGetPortNumber(hxk_Portset* ps, uint32_t* count);
HXK_ReturnStatus SPF_GVMEnablePort(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus SPF_GVMDisablePort(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus SPF_GVMRemovePort(hxk_Portset* ps, hxk_PortID port, SPFInstance* inst);
HXK_ReturnStatus SPF_GetGVMPort(hxk_PortID port, SPFGVMPort** out);
HXK_ReturnStatus SPF_VMFindByPortID(hxk_PortID port, SPFGVMPort** out);
HXK_ReturnStatus SPF_InitSVM(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus SPF_SVMRemove(hxk_Portset* ps, hxk_PortID port);
HXK_ReturnStatus SPF_GetSVMPort(hxk_PortID port, SPFSVMPort** out);
HXK_ReturnStatus SPFPort_Connect(hxk_Portset* ps, SPFInstance* inst, const uint8_t mac[6], uint32_t* out);
HXK_ReturnStatus SPFPort_Disconnect(SPFInstance* inst);
HXK_ReturnStatus SPF_CPInit();
void SPF_CPCleanup();

// ---- packet path (spf_datapath.cc) ----
HXK_ReturnStatus SPFGVMPortInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus SPFGVMPortOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus SPFSVMPortInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus SPFSVMPortOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus SPFPortInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus SPFPortOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);

// ---- switch properties and IOChains (spf_gns.cc) ----
HXK_ReturnStatus SPF_GnsClientActivate();
void SPF_GnsClientDeactivate();
HXK_ReturnStatus SPF_GVMPortAddIOChain(hxk_PortID port, SPFGVMPort* g);
void SPF_GVMRemovePortIOChain(SPFGVMPort* g);
HXK_ReturnStatus SPF_SVMPortAddIOChain(hxk_PortID port, SPFSVMPort* s);
void SPF_SVMPortIOChainRemove(SPFSVMPort* s);
HXK_ReturnStatus SPF_SPFPortAddIOChain(hxk_PortID port, SPFInstance* inst);
void SPF_SPFPortRemoveIOChain(SPFInstance* inst);

// ---- device (spf_dev.cc) and live upgrade (spf_rtm.cc) ----
HXK_ReturnStatus SPF_CharDevActivate();
void SPF_CharDevDeactivate();
HXK_ReturnStatus SPF_RtmSubscribe();
void SPF_RtmUnsubscribe();

}  // namespace ozn::spf
