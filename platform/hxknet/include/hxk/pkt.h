/* Packets, packet lists and packet attributes of the kernel interface.
 *
 * Ownership rules:
 * - A packet has exactly one owner: the caller that allocated, cloned or
 *   copied it, or the list it is on. hxk_PktRelease ends it.
 * - A clone shares the frame buffers of its source; while a buffer is shared,
 *   neither packet may write it (hxk_PktIsBufDescWritable is false). A partial
 *   copy gives a private, writable copy of the first bytes.
 * - Appending a packet to a list hands it to the list. Releasing a list, or
 *   giving it to hxk_PortOutput with flag 1, consumes every packet on it.
 * - hxk_PktListIterReplace releases the packet it replaces;
 *   hxk_PktListIterRemovePkt only unlinks: the caller owns the packet after. */
#ifndef HXK_PKT_H
#define HXK_PKT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_Pkt hxk_Pkt;
typedef hxk_SwitchPortID hxk_PortID;
typedef uint64_t hxk_PktAttrHandle;

#define HXK_PKT_DEFAULT_HEADROOM 128u
#define HXK_VLAN_NONE 0xffffu

/* Intrusive list head; modules embed it, so its layout is fixed (24 bytes). */
typedef struct hxk_PktList {
  hxk_Pkt* head;
  hxk_Pkt* tail;
  uint32_t count;
  uint32_t flags;
} hxk_PktList;

typedef struct hxk_PktListIter {
  hxk_PktList* list;
  hxk_Pkt* prev;
  hxk_Pkt* cur;
} hxk_PktListIter;

/* Allocation, copies, release. */
HXK_ReturnStatus hxk_PktAlloc(uint32_t frameLen, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktAllocWithHeadroom(uint32_t headroom, uint32_t frameLen, hxk_Pkt** out);
void hxk_PktRelease(hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktClone(hxk_Pkt* pkt, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktDup(hxk_Pkt* pkt, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktCopy(hxk_Pkt* pkt, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktDupLenWithHeadroomAndTailroom(hxk_Pkt* pkt, uint32_t len, uint32_t headroom,
                                                      uint32_t tailroom, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktPartialCopy(hxk_Pkt* pkt, uint32_t len, hxk_Pkt** out);
HXK_ReturnStatus hxk_PktPartialCopyWithHeadroom(hxk_Pkt* pkt, uint32_t len, uint32_t headroom,
                                                hxk_Pkt** out);

/* Frame geometry. The mapped part is the contiguous first segment. */
uint32_t hxk_PktFrameLenGet(const hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktFrameLenSet(hxk_Pkt* pkt, uint32_t len);
uint32_t hxk_PktFrameMappedLenGet(const hxk_Pkt* pkt);
uint8_t* hxk_PktFrameMappedPointerGet(hxk_Pkt* pkt);
uint32_t hxk_PktGetHeadroomLen(const hxk_Pkt* pkt);
uint32_t hxk_PktSGCount(const hxk_Pkt* pkt);
int hxk_PktIsBufDescWritable(const hxk_Pkt* pkt);
/* Whether a slow path may keep the packet and chain its bytes as it is:
 * every byte lies in buffers no other packet holds. A clone, or a partial
 * copy whose tail is still shared, is not. */
int hxk_PktIsSlowPathCompatible(const hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktPushHeadroom(hxk_Pkt* pkt, uint32_t len); /* frame start forward */
HXK_ReturnStatus hxk_PktPullHeadroom(hxk_Pkt* pkt, uint32_t len); /* frame start into headroom */
HXK_ReturnStatus hxk_PktTrim(hxk_Pkt* pkt, uint32_t len);
HXK_ReturnStatus hxk_PktCopyBytesOut(void* dst, uint32_t len, uint32_t offset, const hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktAppend(hxk_Pkt* target, const hxk_Pkt* source, uint32_t offset, uint32_t len);

/* Metadata. */
hxk_PortID hxk_PktSrcPortIDGet(const hxk_Pkt* pkt);
void hxk_PktSrcPortIDSet(hxk_Pkt* pkt, hxk_PortID port);
uint16_t hxk_PktVlanIDGet(const hxk_Pkt* pkt);
void hxk_PktVlanIDSet(hxk_Pkt* pkt, uint16_t vlan);
void hxk_PktVlanIDClear(hxk_Pkt* pkt);
int hxk_PktMustVlanTag(const hxk_Pkt* pkt);
/* The port a packet's completion is reported to (0: its source's). */
hxk_PortID hxk_PktCompletionPortIDGet(const hxk_Pkt* pkt);
void hxk_PktCompletionPortIDSet(hxk_Pkt* pkt, hxk_PortID port);

/* Scatter-gather elements of the frame, the mapped part first: each gives
 * the machine address and length of a run of frame bytes; hxk_MA2VA
 * (hxk/gricom.h) maps the address. Machine addresses of packet buffers have
 * HXK_MA_HEAP_BIT set. */
#define HXK_MA_HEAP_BIT (1ull << 63)
HXK_ReturnStatus hxk_PktSgArrayGet(const hxk_Pkt* pkt, uint32_t* numElems);
HXK_ReturnStatus hxk_PktSgElemGet(const hxk_Pkt* pkt, uint32_t index, uint64_t* machAddr, uint32_t* length);
uint32_t hxk_PktVNIGet(const hxk_Pkt* pkt);
void hxk_PktVNISet(hxk_Pkt* pkt, uint32_t vni);
void hxk_PktVNIClear(hxk_Pkt* pkt);
uint8_t hxk_PktPriorityGet(const hxk_Pkt* pkt);
void hxk_PktPrioritySet(hxk_Pkt* pkt, uint8_t priority);
uint32_t hxk_PktResPoolTagGet(const hxk_Pkt* pkt);
void hxk_PktResPoolTagSet(hxk_Pkt* pkt, uint32_t tag);
int hxk_PktIsMustCsum(const hxk_Pkt* pkt);
void hxk_PktSetMustCsum(hxk_Pkt* pkt);
void hxk_PktClearMustCsum(hxk_Pkt* pkt);

/* Packet lists. */
void hxk_PktListInit(hxk_PktList* list);
HXK_ReturnStatus hxk_PktListAlloc(hxk_PktList** out);
void hxk_PktListFree(hxk_PktList* list); /* releases what is still on it */
uint32_t hxk_PktListGetCount(const hxk_PktList* list);
int hxk_PktListIsEmpty(const hxk_PktList* list);
hxk_Pkt* hxk_PktListGetFirstPkt(hxk_PktList* list);
hxk_Pkt* hxk_PktListPopFirstPkt(hxk_PktList* list);
void hxk_PktListAppendPkt(hxk_PktList* list, hxk_Pkt* pkt);
void hxk_PktListPrependPkt(hxk_PktList* list, hxk_Pkt* pkt);
void hxk_PktListAppend(hxk_PktList* dst, hxk_PktList* src); /* moves; src left empty */
HXK_ReturnStatus hxk_PktListClone(hxk_PktList* dst, hxk_PktList* src, uint32_t flags);
void hxk_PktListReleaseAllPkts(hxk_PktList* list);
uint64_t hxk_PktListSizeInBytes(const hxk_PktList* list);
void hxk_PktListFlagSet(hxk_PktList* list, uint32_t flags);
uint32_t hxk_PktListFlagGet(const hxk_PktList* list);

void hxk_PktListIterStart(hxk_PktList* list, hxk_PktListIter* iter);
int hxk_PktListIterIsAtEnd(const hxk_PktListIter* iter);
hxk_Pkt* hxk_PktListIterGetPkt(const hxk_PktListIter* iter);
void hxk_PktListIterMove(hxk_PktListIter* iter);
/* Unlinks the current packet and moves to the next; the packet goes to *out
 * when out is given. The caller owns it either way. */
void hxk_PktListIterRemovePkt(hxk_PktListIter* iter, hxk_Pkt** out);
/* Puts pkt in place of the current packet, which is released. */
void hxk_PktListIterReplace(hxk_PktListIter* iter, hxk_Pkt* pkt);
void hxk_PktListIterInsertPktBefore(hxk_PktListIter* iter, hxk_Pkt* pkt);

/* The same steps inline, for loops that take them for every packet: they
 * behave exactly as the calls above. They read a packet's first two words,
 * its link and the list it is on, laid out as below. */
typedef struct hxk_PktListLink {
  hxk_Pkt* next;
  const hxk_PktList* onList;
} hxk_PktListLink;

static inline hxk_Pkt* hxk_PktListLinkNext(const hxk_Pkt* pkt) {
  hxk_Pkt* next;
  memcpy(&next, (const char*)pkt + offsetof(hxk_PktListLink, next), sizeof next);
  return next;
}
static inline void hxk_PktListIterStartInline(hxk_PktList* list, hxk_PktListIter* iter) {
  iter->list = list;
  iter->prev = NULL;
  iter->cur = list->head;
}
static inline int hxk_PktListIterIsAtEndInline(const hxk_PktListIter* iter) { return iter->cur == NULL; }
static inline hxk_Pkt* hxk_PktListIterGetPktInline(const hxk_PktListIter* iter) { return iter->cur; }
static inline void hxk_PktListIterMoveInline(hxk_PktListIter* iter) {
  if (iter->cur == NULL) return;
  iter->prev = iter->cur;
  iter->cur = hxk_PktListLinkNext(iter->cur);
}
static inline void hxk_PktListIterRemovePktInline(hxk_PktListIter* iter, hxk_Pkt** out) {
  hxk_Pkt* p = iter->cur;
  if (p == NULL) {
    if (out) *out = NULL;
    return;
  }
  hxk_PktList* l = iter->list;
  hxk_Pkt* next = hxk_PktListLinkNext(p);
  if (iter->prev) memcpy((char*)iter->prev + offsetof(hxk_PktListLink, next), &next, sizeof next);
  else l->head = next;
  if (l->tail == p) l->tail = iter->prev;
  l->count--;
  const hxk_PktListLink off = {NULL, NULL};
  memcpy(p, &off, sizeof off);
  iter->cur = next;
  if (out) *out = p;
}

/* Packet attributes: registered once by name, then created per packet. */
HXK_ReturnStatus hxk_PktAttrRegister(const char* name, uint32_t version, uint32_t size,
                                     hxk_PktAttrHandle* out);
HXK_ReturnStatus hxk_PktAttrDeregister(hxk_PktAttrHandle handle);
HXK_ReturnStatus hxk_PktAttrVersionGet(hxk_PktAttrHandle handle, uint32_t* version);
HXK_ReturnStatus hxk_PktAttrFind(const char* name, hxk_PktAttrHandle* out);
/* HXK_OK with a zeroed block when created, HXK_EXISTS with the present one. */
HXK_ReturnStatus hxk_PktAttrCreateAndSet(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr);
HXK_ReturnStatus hxk_PktAttrGetAddr(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr);
HXK_ReturnStatus hxk_PktAttrGet(const hxk_Pkt* pkt, hxk_PktAttrHandle handle, void* out, uint32_t len);
HXK_ReturnStatus hxk_PktAttrClear(hxk_Pkt* pkt, hxk_PktAttrHandle handle);


/* The same two under the names some callers use. */
HXK_ReturnStatus hxk_PktAttrAddressGet(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr);
HXK_ReturnStatus hxk_PktAttrGetVersion(hxk_PktAttrHandle handle, uint32_t* version);

void hxk_PktPriorityClear(hxk_Pkt* pkt);
/* Software receive offload over a list; this host merges nothing. */
HXK_ReturnStatus hxk_PktListAggregate(hxk_PktList* list);

/* ---- header index ----
 * The platform parses a frame's headers once, on the first look-up, into
 * entries {type, next protocol, offset, offset of the next header}; the
 * entries of an encapsulated frame go on with the inner frame's headers.
 * Types: the high nibble is the class (1 link, 2 network, 4 transport, 8
 * tunnel, 9 ARP); a mask with the low 12 bits clear matches a whole class,
 * any other mask one type. The index follows VLAN tag changes by itself;
 * a module that adds or strips headers keeps it with hxk_PktHeaderEntryInsert
 * and hxk_PktHeaderPullForDecap, or drops it with hxk_PktHeaderInvalidateIndex. */
#define HXK_PKT_HDR_CLASS_L2 0x1000u
#define HXK_PKT_HDR_CLASS_L3 0x2000u
#define HXK_PKT_HDR_CLASS_L4 0x4000u
#define HXK_PKT_HDR_CLASS_TUNNEL 0x8000u
#define HXK_PKT_HDR_ETH 0x1801u      /* untagged Ethernet */
#define HXK_PKT_HDR_ETH_VLAN 0x1802u /* Ethernet with an 802.1Q tag (18 bytes) */
#define HXK_PKT_HDR_IPV4 0x2001u
#define HXK_PKT_HDR_IPV6 0x2002u
#define HXK_PKT_HDR_IPV6_HOPOPT 0x2801u
#define HXK_PKT_HDR_IPV6_ROUTING 0x2802u
#define HXK_PKT_HDR_IPV6_DSTOPT 0x2803u
#define HXK_PKT_HDR_IPV6_FRAG 0x2804u
#define HXK_PKT_HDR_TCP 0x4001u
#define HXK_PKT_HDR_UDP 0x4002u
#define HXK_PKT_HDR_GRE 0x4003u
#define HXK_PKT_HDR_IGMP 0x4004u
#define HXK_PKT_HDR_ICMPV4 0x4801u
#define HXK_PKT_HDR_ICMPV6 0x4802u
#define HXK_PKT_HDR_VXLAN 0x8001u
#define HXK_PKT_HDR_STT 0x8002u
#define HXK_PKT_HDR_GENEVE 0x8003u
#define HXK_PKT_HDR_ARP 0x9001u

/* nextProto: the next header's ethertype, IP protocol or UDP destination
 * port, in network order. */
typedef struct hxk_PktHeaderEntry {
  uint16_t type;
  uint16_t nextProto;
  uint32_t offset;
  uint32_t nextOffset;
} hxk_PktHeaderEntry;

#define HXK_PKT_HEADER_MAX_ENTRIES 16u

/* The `occurrence`-th (from 1) entry at index `start` or later that matches
 * `typeMask`; its index goes to *index when given. HXK_NOT_FOUND when none. */
HXK_ReturnStatus hxk_PktHeaderFind(hxk_Pkt* pkt, uint32_t start, uint32_t typeMask, uint32_t occurrence,
                                   hxk_PktHeaderEntry* out, uint32_t* index);
HXK_ReturnStatus hxk_PktHeaderEntryGet(hxk_Pkt* pkt, uint32_t index, hxk_PktHeaderEntry* out);
/* Entries of the inner frame of a tunnel (VXLAN, Geneve, STT, GRE). */
HXK_ReturnStatus hxk_PktHeaderEncapL3Find(hxk_Pkt* pkt, hxk_PktHeaderEntry* out, uint32_t* index);
HXK_ReturnStatus hxk_PktHeaderEncapL4Find(hxk_Pkt* pkt, hxk_PktHeaderEntry* out, uint32_t* index);
/* Puts n entries at `at`; the entries behind move by the last new entry's
 * nextOffset (the start of what was the frame before). */
HXK_ReturnStatus hxk_PktHeaderEntryInsert(hxk_Pkt* pkt, const hxk_PktHeaderEntry* entries, uint32_t n, uint32_t at);
/* Drops the first n entries and moves the rest back by len bytes. */
HXK_ReturnStatus hxk_PktHeaderPullForDecap(hxk_Pkt* pkt, uint32_t n, uint32_t len);
/* Forgets the entries from `from` on; they are parsed again when asked. */
void hxk_PktHeaderInvalidateIndex(hxk_Pkt* pkt, uint32_t from);

/* ---- offloads ----
 * Large TCP (segmentation): the frame is one TCP packet with more payload
 * than the MSS; it goes out in MSS pieces. Must-checksum: the transport
 * checksum is still to be computed (with inner offload: of the inner frame,
 * which is the frame itself before it is encapsulated).
 * Must-outer-checksum: the outer UDP checksum of a tunnel frame is still to
 * be computed. Checksum verified: the receive side checked the checksums.
 * A port's back end gets frames with these completed. */
int hxk_PktIsLargeTcpPacket(const hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktSetLargeTcpPacket(hxk_Pkt* pkt, uint32_t mss);
void hxk_PktClearLargeTcpPacket(hxk_Pkt* pkt);
uint32_t hxk_PktGetLargeTcpPacketMss(const hxk_Pkt* pkt);
int hxk_PktIsInnerOffload(const hxk_Pkt* pkt);
void hxk_PktSetInnerOffload(hxk_Pkt* pkt);
void hxk_PktClearInnerOffload(hxk_Pkt* pkt);
int hxk_PktIsMustOuterCsum(const hxk_Pkt* pkt);
HXK_ReturnStatus hxk_PktSetMustOuterCsum(hxk_Pkt* pkt);
void hxk_PktClearMustOuterCsum(hxk_Pkt* pkt);
int hxk_PktGetCsumVfd(const hxk_Pkt* pkt);
void hxk_PktSetCsumVfd(hxk_Pkt* pkt);
void hxk_PktClearCsumVfd(hxk_Pkt* pkt);
/* Splits a large TCP packet into segments of at most its MSS of payload and
 * at most maxFrameLen bytes each, appended to out; pkt is left as it was.
 * Segments carry the must-checksum request, not large TCP. */
HXK_ReturnStatus hxk_PktTcpSplit(hxk_Pkt* pkt, uint32_t maxFrameLen, hxk_PktList* out);
/* Computes the transport checksum (inner with inner offload) into the frame
 * and clears must-checksum. */
HXK_ReturnStatus hxk_PktComputeAndInsertL4Csum(hxk_Pkt* pkt);

/* Internet checksum pieces: partial sums are 32-bit one's-complement sums
 * not yet folded; the pseudo-header sums are folded to 16 bits, not
 * complemented; all over bytes in network order. */
uint32_t hxk_NetCsumDataPartial(const void* data, uint32_t len, uint32_t partial);
uint16_t hxk_NetCsumFold(uint32_t partial);
uint16_t hxk_NetCsumIPv4Pseudo(uint32_t srcNet, uint32_t dstNet, uint8_t proto, uint32_t len);
uint16_t hxk_NetCsumIPv6Pseudo(const uint8_t src[16], const uint8_t dst[16], uint8_t proto, uint32_t len);

/* ---- VLAN tags in the frame ---- */
/* Bytes at the frame start that must be private and mapped before a tag
 * can be inserted (forInsert) or removed; 0 when the frame is too short. */
uint32_t hxk_PktVlanTargetMappedLen(const hxk_Pkt* pkt, int forInsert);
/* Puts an 802.1Q tag after the MAC addresses (needs 4 bytes of headroom:
 * HXK_LIMIT_EXCEEDED without). HXK_READ_ONLY when the frame's start is not
 * private (a clone): a partial copy of hxk_PktVlanTargetMappedLen bytes is. */
HXK_ReturnStatus hxk_PktVlanTagInsert(hxk_Pkt* pkt, uint16_t vlanID, uint8_t priority);
/* HXK_NOT_FOUND when the frame carries no 802.1Q tag; HXK_READ_ONLY as for
 * the insert. */
HXK_ReturnStatus hxk_PktVlanTagRemove(hxk_Pkt* pkt);

/* ---- capture points ---- */
#define HXK_PKTCAP_POINT_DISPATCH 8u
#define HXK_PKTCAP_POINT_OUTPUT 9u
#define HXK_PKTCAP_POINT_DROP 14u
int hxk_PktCapIsEnabled(void);
void hxk_PktCapPkt(const hxk_Pkt* pkt, uint32_t point, const char* name, uint64_t value);
void hxk_PktCapPktlist(const hxk_PktList* list, uint32_t point, const char* name, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
