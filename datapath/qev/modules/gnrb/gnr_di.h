// Designated-instance messaging: neighbour requests to the host that acts
// for a VLAN LIF, and its answers, as UDP datagrams between hosts.
#pragma once

#include "gnr_int.h"

constexpr uint16_t kDIPort = 6998;
constexpr uint8_t kDIVersion = 1, kDIRequest = 1, kDIResponse = 2;
constexpr uint16_t kDIMsgLen = 60, kDIMinLen = 32;
constexpr uint32_t kDIResolved = 0, kDINoLif = 1, kDINotDesignated = 2, kDIOtherInstance = 3, kDINoResources = 4,
                   kDIUnresolvable = 5;

//  0   1    2     4       8      12     16       20  24        32     34  36     40        52    58
//  | v | ty | len | status | inst | LIF id | LIF type | 0 | context | fam | 0 | IPv4 | 0 (12) | MAC | valid |
// Host order (little-endian) but the address, in network order.
struct __attribute__((packed)) GnrDIMsg {
  uint8_t version, type;
  uint16_t length;
  uint32_t status;
  uint32_t instId, lifId, lifType;
  uint32_t zero20;
  uint64_t context;
  uint16_t family, zero34;
  uint32_t addr;
  uint8_t zero40[12];
  uint8_t mac[6];
  uint16_t validity;  // seconds
};
static_assert(sizeof(GnrDIMsg) == kDIMsgLen);

enum GnrDICounter : uint32_t {
  kDIRxPkts, kDIRxBytes, kDITxPkts, kDITxBytes, kDINbrRequests, kDINbrResponses, kDIResolvedCount, kDIRxErrors,
  kDITxErrors, kDITooSmall, kDITooBig, kDIBadVersion, kDIBadType, kDIInstMismatch, kDILifNotFound,
  kDINotDesignatedCount, kDINoMemory, kDIArpNotFound, kDIWaiterNotFound, kDIRemoteError, kDICounters
};

extern uint64_t gnrDICounters[kDICounters];
// The port both ends use; tests move it off the well-known one.
extern uint16_t gnrDIPort;

// One datagram as the listener takes it, from the sender's address and
// port (network order); answers it when it is a request that can be.
void GnrDIProcessMsg(GnrDIMsg* msg, uint32_t len, uint32_t fromAddr, uint16_t fromPort);
HXK_ReturnStatus GnrDISendNbrRequest(GnrArpEntry* e);
HXK_ReturnStatus GnrDISendNbrResponse(GnrArpEntry* e, const GnrArpProxyInfo* waiter);
// Answers every designated-instance waiter of an entry that resolved and
// lets them go; the ARP lock is held for writing.
void GnrDIAnswerWaiters(GnrArpEntry* e);
// Sends up to 50 queued messages; the connection's dispatcher calls it.
void GnrDIDoDispatch();
bool GnrDIQueued();
// A connection's dispatcher offers itself to drain the queue, and withdraws
// as it goes.
void GnrDIDispatchOffer(GnrConnection* conn);
void GnrDIDispatchWithdraw(GnrConnection* conn);
HXK_ReturnStatus GnrDITerminateWorld();
