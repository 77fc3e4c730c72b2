// State and helpers shared by the traceflow module's own files.
#pragma once

#include <cstddef>

#include "hxk/port.h"
#include "ozn_core.h"
#include "ozn_traceflow.h"

namespace ozn::traceflow {

extern hxk_ModuleID gModuleID;
extern hxk_HeapID gHeap;
extern hxk_LogHandle gLog;
extern hxk_uint64 tfPktAttrHandle;
extern ozn_CPChannel* tfCpChannel;
extern bool cpIsActivated;

// Message types of the channel.
enum : hxk_uint16 {
  kMsgInject = 1,
  kMsgForward = 2,
  kMsgDrop = 3,
  kMsgReceive = 4,
  kMsgDeliver = 5,
  kMsgLogicalForward = 6,
  kMsgLogicalReceive = 7,
  kMsgLogicalDrop = 8,
  kMsgReplicate = 9,
  kMsgRelay = 10,
};

constexpr hxk_uint32 kInjectHeaderLen = 44;  // fields in front of the frame
constexpr hxk_uint32 kRoundIDLen = 16;
constexpr hxk_uint32 kPortIDTextLen = 48;
constexpr hxk_uint64 kWindowMs = 20000;

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    HXK_PRINTF(6, 7);

void* Alloc(size_t size);  // zeroed, from the module heap
void Free(void* block);

// Milliseconds of the monotonic counter, the window's unit.
hxk_uint64 NowMs();
inline bool WindowOpen() { return NowMs() < traceflow_global_time; }

// Channel.
HXK_ReturnStatus CPActivate();
void CPDeactivate();
HXK_ReturnStatus CPWorldPostTask(ozn_CPMsgNode* node);
void CPMsgProcess(const ozn_CPMsgHdr* msg);
HXK_ReturnStatus ProcessSendCPTask(ozn_CPMsgNode* node);

// Packets.
inline hxk_uint16 Be16(const hxk_uint8* p) { return static_cast<hxk_uint16>(p[0] << 8 | p[1]); }
HXK_ReturnStatus PktGetMetadata(hxk_Pkt* pkt, hxk_Pkt** copy, const hxk_uint8** roundID);
void InjectPkt(const hxk_uint8* request, hxk_uint32 totalLength);

// Port identities.
HXK_ReturnStatus GetZvPortID(hxk_SwitchPortID port, char* buf, size_t size);
HXK_ReturnStatus GetSwitchPortUUID(hxk_SwitchPortID port, hxk_uint8 out[16]);
HXK_ReturnStatus ConvertUUIDString(const char* text, hxk_uint8 out[16]);

// Live-upgrade registration.
HXK_ReturnStatus RtmSubscribe();
HXK_ReturnStatus RtmUnsubscribe();

}  // namespace ozn::traceflow

#define TF_FAIL(st, fmt, ...) ::ozn::traceflow::Log(0, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TF_LOG(level, fmt, ...) ::ozn::traceflow::Log((level), false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define TF_DEBUG(fmt, ...) TF_LOG(4, fmt, ##__VA_ARGS__)
#define TF_STATUS(st) hxk_StatusToString(st)
