/* BFD sessions (asynchronous mode, no authentication, echo or demand) for
 * the other kernel modules.  Times are milliseconds of the monotonic counter.
 * Callers hold the global write lock around create, delete and
 * reconfiguration and the read lock around status reads. */
#ifndef OZN_BFD_H
#define OZN_BFD_H

#include <stdint.h>

#include "hxk/pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BFD_STATE_ADMIN_DOWN = 0, BFD_STATE_DOWN = 64, BFD_STATE_INIT = 128, BFD_STATE_UP = 192 };
enum { BFD_DIAG_NONE = 0, BFD_DIAG_DETECT_EXPIRED = 1, BFD_DIAG_NEIGHBOR_DOWN = 3 };

#define BFD_PACKET_LEN 24
#define BFD_MAX_SESSIONS 6144
#define BFD_DUMP_ENTRY_LEN 137
#define BFD_DUMP_LEN (8 + BFD_MAX_SESSIONS * BFD_DUMP_ENTRY_LEN)

typedef struct BFD_Session BFD_Session;

/* Writes the client's headers in front of the control packet and returns
 * the port to send from (0: do not send). */
typedef hxk_PortID (*BFD_TxCB)(hxk_Pkt *pkt, uint64_t userData);
typedef HXK_ReturnStatus (*BFD_StatusCB)(uint32_t oldState, uint32_t newState, uint64_t userData);
typedef void (*BFD_AddrTextCB)(char local[32], char remote[32], uint64_t userData);

typedef struct BFD_SessionConfig {
  uint32_t owner; /* module id; callbacks run as this module */
  char name[32];
  uint32_t encapLen; /* bytes reserved in front of the control packet */
  uint64_t userData;
  uint64_t local;
  uint64_t remote;
  BFD_TxCB tx;
  BFD_StatusCB status;
  uint32_t rxInterval; /* ms, 300 to 60,000 */
  uint32_t multiplier;
  BFD_AddrTextCB addrText;
  uint8_t startUp;
} BFD_SessionConfig;

typedef struct BFD_SessionParams {
  uint32_t rxInterval;
  uint32_t multiplier;
} BFD_SessionParams;

typedef struct BFD_SessionStatus {
  uint32_t state;
  uint32_t remoteState;
  uint32_t diag;
  uint32_t remoteDiag;
  uint8_t forwarding;
  uint8_t multiplier;
  uint32_t txInterval;
  uint32_t rxInterval;
  uint32_t effMinTx;
  uint32_t localDisc;
  uint32_t remoteDisc;
  uint64_t latencyUs;
} BFD_SessionStatus;

/* Carried beside a received packet, network byte order. */
typedef struct BFD_LatencyRecord {
  uint64_t peerTx;
  uint64_t echoedLocal;
  uint64_t holdUs;
} BFD_LatencyRecord;

#define BFD_RX_FLAG_LATENCY 1u

HXK_EXPORT void BFD_GlobalWriteLock(void);
HXK_EXPORT void BFD_GlobalWriteUnlock(void);
HXK_EXPORT void BFD_GlobalReadLock(void);
HXK_EXPORT void BFD_GlobalReadUnlock(void);
HXK_EXPORT void BFD_GlobalIsWriteLockedAssert(void);
HXK_EXPORT HXK_ReturnStatus BFD_CreateSession(const BFD_SessionConfig *config, BFD_Session **out);
HXK_EXPORT HXK_ReturnStatus BFD_DeleteSession(BFD_Session *session);
HXK_EXPORT HXK_ReturnStatus BFD_ConfigSession(BFD_Session *session, const BFD_SessionParams *params);
HXK_EXPORT HXK_ReturnStatus BFD_GetSessionStatus(BFD_Session *session, BFD_SessionStatus *out);
HXK_EXPORT HXK_ReturnStatus BFD_SyncSessionState(BFD_Session *session);
HXK_EXPORT HXK_ReturnStatus BFD_IncSessionRxTraffic(BFD_Session *session);
HXK_EXPORT HXK_ReturnStatus BFD_GetSessionLastReceivedTxTimeCycle(BFD_Session *session, uint64_t *out);
HXK_EXPORT HXK_ReturnStatus BFD_GetSessionLastReceivedRxTimeCycle(BFD_Session *session, uint64_t *out);
HXK_EXPORT HXK_ReturnStatus BFD_ClearLatencyData(BFD_Session *session);
HXK_EXPORT HXK_ReturnStatus BFD_ReceivePacket(hxk_PktList *list, uint32_t offset, uint64_t local, uint64_t remote,
                                              const BFD_LatencyRecord *latency, uint32_t flags, uint32_t owner);

#ifdef __cplusplus
}
#endif

#endif
