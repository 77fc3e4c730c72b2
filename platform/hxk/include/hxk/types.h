/* Base types of the kernel interface.  Every handle is opaque to modules. */
#ifndef HXK_TYPES_H
#define HXK_TYPES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HXK_EXTERN_C_BEGIN extern "C" {
#define HXK_EXTERN_C_END }
#else
#define HXK_EXTERN_C_BEGIN
#define HXK_EXTERN_C_END
#endif

/* Modules build with hidden visibility; what they export carries this. */
#define HXK_EXPORT __attribute__((visibility("default")))
#define HXK_PRINTF(f, a) __attribute__((format(printf, f, a)))

typedef uint8_t hxk_uint8;
typedef uint16_t hxk_uint16;
typedef uint32_t hxk_uint32;
typedef uint64_t hxk_uint64;
typedef int8_t hxk_int8;
typedef int16_t hxk_int16;
typedef int32_t hxk_int32;
typedef int64_t hxk_int64;
typedef hxk_uint8 hxk_Bool;
#define HXK_TRUE 1
#define HXK_FALSE 0

/* 0 is no module (the platform itself). */
typedef hxk_uint32 hxk_ModuleID;
#define HXK_INVALID_MODULE_ID 0u

/* Fixed 32-byte names: at most 31 characters and the terminator. */
#define HXK_NAME_MAX 32
typedef struct hxk_Name {
  char string[HXK_NAME_MAX];
} hxk_Name;

typedef struct hxk_HeapImpl *hxk_HeapID;
#define HXK_INVALID_HEAP_ID ((hxk_HeapID)0)

/* Lock domains are numbered from 1; all ones is "no domain". */
typedef hxk_uint64 hxk_LockDomainID;
#define HXK_INVALID_LOCK_DOMAIN_ID ((hxk_LockDomainID)-1)
typedef hxk_uint16 hxk_LockRank;
#define HXK_LOCK_RANK_NONE ((hxk_LockRank)0xffff)

typedef hxk_uint32 hxk_WorldID;
#define HXK_INVALID_WORLD_ID 0u

/* Network objects belong to the port layer; declared here for events. */
typedef struct hxk_Portset hxk_Portset;
typedef hxk_uint32 hxk_SwitchPortID;

#endif
