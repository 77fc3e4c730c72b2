// State and helpers shared by the core's own files.
#pragma once

#include "ozn_core.h"

namespace ozn::core {

extern hxk_ModuleID gModuleID;
extern char gModuleName[33];
extern hxk_HeapID gHeap;
extern hxk_LogHandle gLog;
extern int gLogLevel;
extern hxk_LockDomainID gLockDomain;

// One line in the core's form; a failure carries errorCode "QEV<n>" from
// the low 16 bits of the status and is written at any level.
void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    HXK_PRINTF(6, 7);

// The multicast service's shorter form: no log name ahead, no blank before
// the bracket; written at `level` (failures at 0, so always).
void LogShort(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    HXK_PRINTF(6, 7);

void* Alloc(hxk_HeapID heap, size_t size);  // zeroed
void* Align(hxk_HeapID heap, size_t size);  // 64-byte aligned
void Free(hxk_HeapID heap, void* block);

HXK_ReturnStatus CreateSPLock(const char* name, hxk_LockRank rank, ozn_Spinlock* out);
HXK_ReturnStatus CreateRWLock(const char* name, hxk_LockRank rank, ozn_Spinlock* out);
void DestroyLock(ozn_Spinlock* lock);
inline hxk_Spinlock L(ozn_Spinlock l) { return reinterpret_cast<hxk_Spinlock>(l); }

// Service set-up and clean-up, in load order.
HXK_ReturnStatus PortDataInit();
void PortDataCleanup();
HXK_ReturnStatus DeferredInit();
void DeferredCleanup();
HXK_ReturnStatus McastInit();
void McastCleanup();
HXK_ReturnStatus RanksInit();
void RanksCleanup();
HXK_ReturnStatus AttrInit();
void AttrCleanup();
void HelpersInit();
void HelpersCleanup();
HXK_ReturnStatus ChannelsInit();
void ChannelsCleanup();
size_t ChannelAllocSize();

}  // namespace ozn::core

#define CORE_FAIL(st, fmt, ...) ::ozn::core::Log(0, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__)
#define CORE_LOG(level, fmt, ...) ::ozn::core::Log((level), false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__)
