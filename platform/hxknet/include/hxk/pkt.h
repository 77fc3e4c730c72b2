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

#ifdef __cplusplus
}
#endif

#endif
