/* Datagram endpoints and doorbells, per host, plus runs of shared machine
 * pages backed by memory files.
 *
 * A handle is {context, resource}; all-ones in both is "no handle". A
 * datagram is the header below followed by `payloadSize` bytes; sending it
 * runs the destination's receive callback on the sender's thread before the
 * send returns, so a callback may send in turn but must not wait for its own
 * sender. Destroying a handle waits for a callback of it still running. */
#ifndef HXK_GRICOM_H
#define HXK_GRICOM_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_GricomHandle {
  uint32_t context;
  uint32_t resource;
} hxk_GricomHandle;

#define HXK_GRICOM_INVALID 0xffffffffu
#define HXK_GRICOM_CONTEXT_HOST 1u
#define HXK_GRICOM_CONTEXT_HYPERVISOR 2u

typedef struct hxk_GricomDatagram {
  uint64_t destination; /* hxk_GricomHandleToU64 */
  uint64_t source;
  uint64_t payloadSize;
  /* payload follows */
} hxk_GricomDatagram;

typedef void (*hxk_GricomRecvFn)(void* cbData, const hxk_GricomDatagram* dg);
typedef void (*hxk_GricomDoorbellFn)(void* cbData);

uint64_t hxk_GricomHandleToU64(hxk_GricomHandle h);
hxk_GricomHandle hxk_GricomHandleFromU64(uint64_t v);

/* resource HXK_GRICOM_INVALID picks a free one; HXK_EXISTS when taken. */
HXK_ReturnStatus hxk_GricomDatagramCreate(uint32_t context, uint32_t resource, hxk_GricomRecvFn fn,
                                          void* cbData, hxk_GricomHandle* out);
HXK_ReturnStatus hxk_GricomDatagramDestroy(hxk_GricomHandle h);
/* HXK_NOT_FOUND when the destination does not exist; HXK_BAD_PARAM when the
 * length does not hold the header and its payload. */
HXK_ReturnStatus hxk_GricomDatagramSend(const hxk_GricomDatagram* dg, uint64_t length);

HXK_ReturnStatus hxk_GricomDoorbellCreate(uint32_t context, hxk_GricomDoorbellFn fn, void* cbData,
                                          hxk_GricomHandle* out);
HXK_ReturnStatus hxk_GricomDoorbellDestroy(hxk_GricomHandle h);
HXK_ReturnStatus hxk_GricomDoorbellRing(hxk_GricomHandle h);

/* A run of `pages` zeroed 4 KiB pages with consecutive machine page numbers
 * from `firstMpn`, mapped at `kaddr`; `fd` is the memory file behind them. */
typedef struct hxk_SharedPages {
  int fd;
  void* kaddr;
  uint32_t pages;
  uint64_t firstMpn;
} hxk_SharedPages;

HXK_ReturnStatus hxk_SharedPagesCreate(uint32_t pages, hxk_SharedPages* out);
HXK_ReturnStatus hxk_SharedPagesDestroy(hxk_SharedPages* sp);
/* Maps the run once more (the user's view); same pages, another address. */
HXK_ReturnStatus hxk_SharedPagesMapUser(const hxk_SharedPages* sp, uint64_t* userAddr);
HXK_ReturnStatus hxk_SharedPagesUnmapUser(const hxk_SharedPages* sp, uint64_t userAddr);
/* The kernel address of machine page `mpn` of a live run, or null. */
void* hxk_SharedPagesLookup(uint64_t mpn);
/* The kernel address of a machine address: of a page run (mpn x 4096 +
 * offset) or of a packet buffer (HXK_MA_HEAP_BIT set, hxk/pkt.h); null for
 * an address of neither. */
void* hxk_MA2VA(uint64_t machAddr);

#ifdef __cplusplus
}
#endif

#endif
