/* The user side of a shared-memory packet ring: a data area of 4096-byte
 * pages and a control area with an rx ring (kernel to user) and a tx ring
 * (user to kernel), their indices and counters.
 *
 * Control area, 8-byte descriptors:
 *    8 rx user idx u16 | 10 tx user idx u16 | 12 rx kernel idx u16 | 14 tx kernel idx u16
 *   16 rx user cnt u64 | 24 tx user cnt u64 | 32 rx kernel cnt u64 | 40 tx kernel cnt u64
 *   48 error word u64  | 56 tx size u16 | 58 rx size u16 | 60 rx ring offset u16 | 62 tx ring offset u16
 *   76 rx threshold u32 | 80 rx threshold switch u32 | 84 tx post counter u32
 * Control area, 4-byte descriptors: rx ring[500] at 0, tx ring[500] at 2000,
 *   indices u16 at 4000..4006, counters u64 at 4008..4032, error word at 4040.
 *
 * 8-byte descriptor: | page u16 | 0 u16 | length:13 own:1 eop:1 trash:1 (u32) |
 * 4-byte descriptor: | page:16 length:13 own:1 eop:1 trash:1 |
 * Own: the user's turn on rx, the kernel's on tx. */
#ifndef PKTFIL_KERLAN_SHM_H
#define PKTFIL_KERLAN_SHM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERLAN_SHM_PAGE_SIZE 4096u
#define KERLAN_SHM_CACHE_MAX 512u
#define KERLAN_SHM_REFILL 100
#define KERLAN_SHM_MAX_FRAGS 18
#define KERLAN_SHM_RING4_ENTRIES 500u

/* A packet's pages in order. */
typedef struct __attribute__((packed)) KerlanShmFrag {
  uint16_t page;
  uint16_t length;
} KerlanShmFrag;
typedef struct __attribute__((packed)) KerlanShmFragList {
  uint16_t count;
  KerlanShmFrag frags[KERLAN_SHM_MAX_FRAGS];
} KerlanShmFragList;

typedef struct KerlanShmRing {
  int32_t fd;
  uint8_t* dataBase; /* page i at dataBase + i * 4096; page 0 is none */
  uint32_t format8;  /* 1: 8-byte descriptors, 0: 4-byte */
  uint8_t* rxRing;
  uint8_t* txRing;
  uint16_t *rxUserIdx, *txUserIdx, *rxKernelIdx, *txKernelIdx;
  uint64_t *rxUserCnt, *txUserCnt, *rxKernelCnt, *txKernelCnt, *errorWord;
  uint16_t rxSize, txSize;
  uint8_t* ctlBase;
  void* ctlMapping;
  void* assembling; /* the packet the channel is putting together, or null */
  uint32_t cacheCount;
  uint16_t cache[KERLAN_SHM_CACHE_MAX];
  uint32_t bridge; /* the device is the packet-filter user bridge */
  /* Packets of more fragments than a list holds, dropped on receive; and
   * whether the rest of one is being dropped now. */
  uint64_t overlongDropped;
  uint32_t dropping;
  /* Pages in the data area. Indices the kernel hands over at or past it are
   * refused and counted: the packet they belong to is dropped, and a page
   * offered to the cache is not kept. */
  uint32_t dataPages;
  uint64_t outsidePages;
} KerlanShmRing;

/* Opens and maps a ring device (the bridge when the path names
 * "oznt-pktfilUser"): the descriptor, or -1 with nothing left open. The
 * format (1: 8-byte descriptors) and whether the ring connects directly are
 * written where asked. */
int kerlan_shm_open(const char* path, KerlanShmRing* ring, int* formatOut, int* connectOut);
void kerlan_shm_close(KerlanShmRing* ring);
void* kerlan_shm_mapData(int fd);
void* kerlan_shm_mapCtl(int fd);
/* Waits, without a time limit, until the device is readable or fails. */
void kerlan_shm_waitrx(KerlanShmRing* ring);
int kerlan_shm_notify_tx(KerlanShmRing* ring);
/* Connects the ring to the framework's registration; the page cache is
 * filled on success. 0, or the command's non-zero result. */
int kerlan_shm_connect(KerlanShmRing* ring, uint64_t registrationId, uint32_t gricomId);
/* The rings' counters and every descriptor, as text on standard output. */
void kerlan_shm_info(const KerlanShmRing* ring);
void kerlan_shm_printrings(const KerlanShmRing* ring);
/* base + (index mod 65536) * 4096; the index is not checked against the
 * area: every page the ring hands out is inside it. */
uint8_t* kerlan_shm_idx2ptr(const KerlanShmRing* ring, uint32_t index);
/* 0 when no page can be had. */
uint16_t kerlan_shm_allocpage(KerlanShmRing* ring);
void kerlan_shm_freepage(KerlanShmRing* ring, uint16_t index);
/* 0 posted; 1 no room (the list's pages back in the cache); -1 stopped
 * part-way (the pages not posted back in the cache). */
int kerlan_shm_sendpkt(KerlanShmRing* ring, const KerlanShmFragList* list);
/* Appends to `list`: 0 when it holds a whole packet, -11 when no further
 * descriptor can be taken now. A packet of more than 18 fragments, or with
 * a page outside the data area, is dropped (its other pages cached) and
 * counted. */
int kerlan_shm_recvpkt(KerlanShmRing* ring, KerlanShmFragList* list);
void kerlan_shm_freepkt(KerlanShmRing* ring, const KerlanShmFragList* list);
void kerlan_shm_set_rx_threshold(KerlanShmRing* ring, uint32_t threshold, uint32_t on);
int kerlan_shm_isbad(const KerlanShmRing* ring);

#ifdef __cplusplus
}
#endif

#endif
