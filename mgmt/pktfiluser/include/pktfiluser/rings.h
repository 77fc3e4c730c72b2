/* The service's two roles. The producer runs the packet-filter channel and
 * copies the packets marked for it into a System V segment, posting their
 * descriptors on the rx ring; a consumer process takes them, and posts them
 * back on the tx ring with an integer 1 on a Unix stream socket, after which
 * the producer releases the packets.
 *
 * Segment (45396020 bytes):
 *        0 rx head i32 | 4 rx tail i32 | 20 tx head i32 | 36 tx tail i32
 *       52 rx ring [4096] of PktfilUserPktDesc
 *   426036 tx ring [4096] of PktfilUserPktDesc
 *   852020 packet area: slots 0-3071 of 2000 bytes, 3072-3583 of 10000 at
 *          6144000, 3584-4095 of 65000 at 11264000 */
#ifndef PKTFILUSER_RINGS_H
#define PKTFILUSER_RINGS_H

#include <stdbool.h>
#include <stdint.h>

#include "pktfiluser/pktfiluser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKTFILUSER_RING_ENTRIES 4096
#define PKTFILUSER_PROJ_ID 3001
#define PKTFILUSER_PATH_LEN 108

extern uint8_t is_producer, producer_connected, consumer_connected;
extern int accept_fd, connect_fd;
extern int shm_id;
extern void* shared_memory_base;
extern int32_t *rxhead, *rxtail, *txhead, *txtail;
extern uint8_t *rx_ring_base, *tx_ring_base, *pkt_base;
extern uint64_t total_mem_size;
extern int proj_id;
extern char unixd_socket_path[PKTFILUSER_PATH_LEN];
extern char shared_mem_path[PKTFILUSER_PATH_LEN];
extern uint32_t bitmap[PKTFILUSER_RING_ENTRIES / 32];

int InitPktfilUser(bool producer, PktfilUserPacketFn callback, PktfilUserLogFn logger, void* object);
int RegisterProducer(PktfilUserPacketFn callback, void* object);
int RegisterConsumer(void);
int SetUpSharedMemory(void);
uint64_t CalculateSharedMemorySize(void);
int CopyPktToSharedMemory(PktfilUserPktDesc* descriptor);
int GetPacket(PktfilUserPktDesc* descriptor);
int UpdateSharedMemory(PktfilUserPktDesc* descriptor);
void ReleaseRxRing(void);
void ReleaseTxRing(void);
void ReleaseAllPackets(void);
void HandleConsumerDisconnect(void);
void HandleProducerDisconnect(void);
int ForwardToConsumer(const PktfilUserPktDesc* descriptor);

int bitmap_get_free(const uint32_t* map, int lo, int hi);
void bitmap_set(uint32_t* map, int slot);
void bitmap_unset(uint32_t* map, int slot);

#ifdef __cplusplus
}
#endif

#endif
