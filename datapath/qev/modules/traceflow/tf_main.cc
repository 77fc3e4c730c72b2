// The traceflow module: start-up, logging, the control-plane channel and the
// live-upgrade registration.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "tf_int.h"
#include "ozn_heap.h"

HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-16887201", "release", "Proprietary",
                "com.talvor.traceflow#1.0.6.7.16887201",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.16887201");
HXK_PARAM(LogLevel, int, 3, "Initial log level (Default: tfLogLevel)");

extern "C" {
HXK_EXPORT hxk_uint64 traceflow_global_time = 0;
}

namespace ozn::traceflow {

hxk_ModuleID gModuleID = 0;
hxk_HeapID gHeap = HXK_INVALID_HEAP_ID;
hxk_LogHandle gLog = nullptr;
hxk_uint64 tfPktAttrHandle = 0;
ozn_CPChannel* tfCpChannel = nullptr;
bool cpIsActivated = false;

namespace {

constexpr const char* kModuleName = "oznt-traceflow";
constexpr const char* kChannelName = "traceflow_oznt_hxklink";
constexpr const char* kRtmClientEvent = "com.talvor.ozn.rtm.client";
constexpr hxk_uint32 kTxQueueLimit = 1024;
constexpr hxk_uint64 kHeapInitial = 158724;
constexpr hxk_uint64 kHeapMax = 1269792;

hxk_Name MakeName(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

}  // namespace

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (gLog == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s: %s:%d: %s", kModuleName, func, line, msg);
    return;
  }
  char code[32] = "";
  if (failure) {
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  // Failures are written whatever the handle's level.
  int at = failure ? hxk_LogGetCurrentLogLevel(gLog) : level;
  hxk_LogLevel(gLog, at, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"traceflow\"%s]%s\n",
               hxk_LogGetName(gLog), func, line, code, msg);
}

void* Alloc(size_t size) { return ozn_HeapZallocWithRA(gHeap, size, __builtin_return_address(0)); }

void Free(void* block) { ozn_HeapFree(gHeap, block); }

hxk_uint64 NowMs() {
  hxk_uint64 freq = hxk_GetMonotonicCounterFrequency();
  return freq ? static_cast<hxk_uint64>(static_cast<unsigned __int128>(hxk_TimerMonotonicCounter()) * 1000 / freq)
              : 0;
}

// ---- channel ----

namespace {
const ozn_CPChannelTxOps kTxOps = {nullptr, ProcessSendCPTask};
const ozn_CPChannelRxOps kRxOps = {CPMsgProcess};
}  // namespace

HXK_ReturnStatus CPActivate() {
  if (cpIsActivated) return HXK_OK;
  ozn_CPChannelInfo info{kChannelName, &kTxOps, &kRxOps, kTxQueueLimit, gHeap};
  HXK_ReturnStatus st = ozn_CPCreateChannel(&info, &tfCpChannel);
  if (st != HXK_OK) {
    TF_DEBUG("Traceflow control plane activation failed");
    tfCpChannel = nullptr;
    return st;
  }
  TF_LOG(3, "Traceflow control plane is activated");
  cpIsActivated = true;
  return HXK_OK;
}

void CPDeactivate() {
  cpIsActivated = false;
  if (tfCpChannel) ozn_CPDestroyChannel(tfCpChannel);
  tfCpChannel = nullptr;
}

HXK_ReturnStatus CPWorldPostTask(ozn_CPMsgNode* node) {
  if (!cpIsActivated || tfCpChannel == nullptr) {
    ozn_CPMsgFree(gHeap, node);
    return HXK_NOT_READY;
  }
  return ozn_CPPostMsg(tfCpChannel, node);
}

void CPMsgProcess(const ozn_CPMsgHdr* msg) {
  hxk_uint16 type = ntohs(msg->type);
  if (type != kMsgInject) {
    TF_FAIL(HXK_NOT_SUPPORTED, "Unsupported message type: %d", type);
    return;
  }
  InjectPkt(reinterpret_cast<const hxk_uint8*>(msg), ntohs(msg->length));
}

// ---- live upgrade ----

namespace {

// The registration event's payload, laid out as the live-upgrade module
// posts it.
using RtmRegisterFn = HXK_ReturnStatus (*)(hxk_ModuleID module, const char* name, const void* ops, void** handle);
using RtmUnregisterFn = HXK_ReturnStatus (*)(void* handle);
struct RtmEventOps {
  hxk_uint32 version;
  hxk_uint32 rtmModuleID;
  hxk_uint8 op;  // 0 register, 1 unregister
  hxk_uint8 pad[7];
  void* fn;
  void* getClientName;
  hxk_uint32 buildNum;
  hxk_uint32 pad2;
  void* getRestoreState;
};
static_assert(sizeof(RtmEventOps) == 48 && offsetof(RtmEventOps, buildNum) == 32);

// The operations table: twelve callback slots and a flags word, 100 bytes
// that rtm copies (the padding after them is ours).
using RtmOp = HXK_ReturnStatus (*)(void*);
struct RtmClientOps {
  RtmOp slot[12];
  hxk_uint32 flags;
};
static_assert(offsetof(RtmClientOps, flags) == 96 && sizeof(RtmClientOps) >= 100);
constexpr int kSlotPreDualLoad = 5;

hxk_NetEventHandle gRtmEvent = nullptr;
void* gRtmClient = nullptr;

HXK_ReturnStatus RtmPreDualLoad(void* client) {
  // The client handle starts with the client's name.
  TF_LOG(3, "TF_RtmPreDualLoad for %.32s", client ? static_cast<const char*>(client) : "");
  CPDeactivate();
  return HXK_OK;
}

RtmClientOps MakeOps() {
  RtmClientOps ops{};
  ops.slot[kSlotPreDualLoad] = RtmPreDualLoad;
  return ops;
}
const RtmClientOps kClientOps = MakeOps();

void RtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  if (eventData == nullptr) {
    TF_FAIL(HXK_BAD_PARAM, "RTM Register: eventData is NULL : %s", TF_STATUS(HXK_BAD_PARAM));
    return;
  }
  const auto* ev = static_cast<const RtmEventOps*>(eventData);
  if (ev->version != 1) {
    TF_FAIL(HXK_NOT_SUPPORTED, "Traceflow: Unsupported RTM version: %d : %s", ev->version,
            TF_STATUS(HXK_NOT_SUPPORTED));
    return;
  }
  if (ev->op == 1) {
    if (gRtmClient == nullptr) return;
    hxk_ModulePushId(ev->rtmModuleID, ev->fn, nullptr);
    HXK_ReturnStatus st = reinterpret_cast<RtmUnregisterFn>(ev->fn)(gRtmClient);
    hxk_ModulePopId();
    if (st == HXK_OK) {
      gRtmClient = nullptr;
    } else {
      TF_FAIL(st, "RTM Unregister Event: Unregister CB Failed  : %s", TF_STATUS(st));
    }
    return;
  }
  if (ev->buildNum != OZN_BUILD_NUMBER) {
    TF_LOG(3, "TF build %u eventData->buildNum %udo not match, Skip registration for %s", OZN_BUILD_NUMBER,
           ev->buildNum, kModuleName);
    return;
  }
  hxk_ModulePushId(ev->rtmModuleID, ev->fn, nullptr);
  HXK_ReturnStatus st = reinterpret_cast<RtmRegisterFn>(ev->fn)(gModuleID, kModuleName, &kClientOps, &gRtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) TF_FAIL(st, "RTM Register Event: Register CB Failed : %s", TF_STATUS(st));
}

}  // namespace

HXK_ReturnStatus RtmSubscribe() {
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, kRtmClientEvent, RtmRegUnregEventCB, nullptr, &gRtmEvent);
  if (st != HXK_OK) {
    TF_FAIL(st, "TF Failed to register RTM CB : %s", TF_STATUS(st));
    gRtmEvent = nullptr;
  }
  return st;
}

HXK_ReturnStatus RtmUnsubscribe() {
  if (gRtmEvent == nullptr) return HXK_OK;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(gRtmEvent);
  if (st != HXK_OK) {
    TF_FAIL(st, "TF Failed to unsubscribe to event: %s : %s", kRtmClientEvent, TF_STATUS(st));
    return st;
  }
  gRtmEvent = nullptr;
  return HXK_OK;
}

namespace {

void Unload() {
  RtmUnsubscribe();
  CPDeactivate();
  tfPktAttrHandle = 0;
  if (gLog) {
    HXK_ReturnStatus st = hxk_LogUnregister(gLog);
    if (st != HXK_OK) {
      TF_FAIL(st, "Failed to unregister log handle '%s': %s", kModuleName, TF_STATUS(st));
    } else {
      gLog = nullptr;
    }
  }
  if (gHeap != HXK_INVALID_HEAP_ID) {
    hxk_HeapDestroy(gHeap);
    gHeap = HXK_INVALID_HEAP_ID;
  }
}

}  // namespace

}  // namespace ozn::traceflow

using namespace ozn::traceflow;

extern "C" HXK_EXPORT int init_module(void) {
  gModuleID = hxk_ModuleCurrentID();
  traceflow_global_time = 0;
  hxk_HeapCreateProps heap{};
  heap.name = MakeName(kModuleName);
  heap.moduleID = gModuleID;
  heap.initial = kHeapInitial;
  heap.max = kHeapMax;
  HXK_ReturnStatus st = hxk_HeapCreate(&heap, &gHeap);
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to create heap: %s", TF_STATUS(st));
    gHeap = HXK_INVALID_HEAP_ID;
    Unload();
    return -1;
  }
  hxk_ModuleSetHeapID(gModuleID, gHeap);

  hxk_LogProps log{};
  log.name = MakeName(kModuleName);
  log.moduleID = gModuleID;
  log.heapID = gHeap;
  log.defaultLevel = LogLevel;
  st = hxk_LogRegister(&log, &gLog);
  if (st != HXK_OK) {
    gLog = nullptr;
    TF_FAIL(st, "Failed to register log handle : %s", TF_STATUS(st));
    Unload();
    return -1;
  }

  tfPktAttrHandle = OZN_PKT_ATTR_SLOT_BASE + 7;

  st = CPActivate();
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to active control plane: %s", TF_STATUS(st));
    Unload();
    return -1;
  }
  st = RtmSubscribe();
  if (st != HXK_OK) {
    TF_FAIL(st, "Failed to subscribe to RTM events: %s", TF_STATUS(st));
    Unload();
    return -1;
  }
  return 0;
}

extern "C" HXK_EXPORT void cleanup_module(void) { Unload(); }
