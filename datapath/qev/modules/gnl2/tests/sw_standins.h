// The rest of the overlay module as its switch table, encapsulation and
// decapsulation see it, in small stand-ins: heap, log, locks, controller
// queries; the core's and the flow cache's calls in core_standins.cc. What
// they were asked is kept for the caller to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gnl2_int.h"

namespace fake {
extern std::vector<std::string> log;
extern std::vector<uint32_t> invalidations;
extern std::vector<std::string> queries;
extern bool outOfSync;
extern HXK_ReturnStatus queryResult;
extern uint8_t gatewayMac[6];
extern GNL2_Port* port;
extern hxk_RCUDomain rcu;
extern std::vector<std::string> ipQueries;
extern HXK_ReturnStatus ipQueryResult;
// Lines above this level are not formatted or kept.
extern int logLevel;
// Traceflow: whether a round is open, the round identifier a traced packet
// gives (none when tfMetaMissing), and the held requests observed dropped.
extern bool tfActive, tfMetaMissing;
extern uint8_t tfMeta[16];
struct TFDrop {
  uint8_t meta[16];
  uint32_t portID;
  GNL2_Instance* instance;
  uint32_t reason;
};
extern std::vector<TFDrop> tfDrops;
// The router transmit attribute every packet carries (0: none).
extern uint64_t gnrTx;
}  // namespace fake
