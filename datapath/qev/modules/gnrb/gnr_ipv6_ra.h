// A LIF's router advertisements: the state its advertisement profile makes,
// the prefix it advertises, and the schedule that sends them: an initial
// burst after a change, periodic ones between a third of the maximum
// interval and the maximum, a final burst when IPv6 forwarding stops.
#pragma once

#include "gnr_ipv6.h"
#include "gnr_ipv6_pkt.h"

// Profile modes: 1 and 2 send nothing; 3 prefixes and DNS; 4 prefixes and
// other-configuration; 5 managed without prefixes.
constexpr uint8_t kRaModeOff1 = 1, kRaModeOff2 = 2, kRaModeSlaacDns = 3, kRaModeSlaacOther = 4, kRaModeManaged = 5;
// Schedules: periodic, an initial burst then periodic, a final burst.
constexpr uint8_t kRaPeriodic = 0, kRaInitial = 1, kRaFinal = 2;
constexpr uint8_t kRaBurst = 3;  // advertisements of a burst, and of a withdrawn prefix
constexpr uint32_t kRaBurstInterval = 16;

//  0      1       5       9       13      17      21      25      29  30  31
//  | mode | pref  | valid | third | maxInt| rtrLt | reach | retr  | D | S | domains, servers
struct __attribute__((packed)) GnrRaProfileHdr {
  uint8_t mode;
  OZN_Be32 preferred, valid, third, maxInterval, routerLifetime, reachable, retrans;
  uint8_t numDomains, numServers;
};
static_assert(sizeof(GnrRaProfileHdr) == 31);
constexpr uint32_t kRaDomainNameLen = 255;
struct __attribute__((packed)) GnrRaProfileDomain {
  char name[kRaDomainNameLen];
  OZN_Be32 lifetime;
};
struct __attribute__((packed)) GnrRaProfileServer {
  uint8_t addr[16];
  OZN_Be32 lifetime;
};
static_assert(sizeof(GnrRaProfileDomain) == 259 && sizeof(GnrRaProfileServer) == 20);

struct GnrRaPrefix {
  ozn_ListLink link;
  uint8_t prefix[kIpv6AddrLen];
  uint8_t len;
  uint8_t count;  // current: advertisements left with zero lifetimes; withdrawn: advertisements left
};

struct GnrLifRaConfig {
  uint8_t mode;
  uint32_t preferred, valid, third, maxInterval, routerLifetime, reachable, retrans;
  uint32_t mtu;
  uint8_t* dns;  // the DNS search-list options, then the server options
  uint32_t dnsLen;
  GnrLock lock;  // the schedule and the prefixes: packet and timer worlds share them
  uint8_t initialLeft;
  GnrTimerEntry* timer;
  void* job;  // what the timer owns
  uint64_t timerStarted, timerDue;
  uint8_t prefixCount;
  ozn_ListLink current, withdrawn;  // GnrRaPrefix
};

// Applies the profile record (null: none) to the LIF; the LIF-change locks
// are held.
void GnrLifRaSetLockedv6(GnrLif* lif, const uint8_t* profile);
// Whether the advertised prefix changed: it follows the LIF's first global
// address. The state's lock is held or no other world can reach it.
bool GnrLifRaPrefixFindChange(GnrLif* lif);
// Stops the schedule and frees the LIF's state; the instance lock is held
// for writing.
void GnrLifRaCleanup(GnrLif* lif);

// Sends one advertisement now from the state; its lock is held.
void GnrIcmpv6SendRa(GnrLif* lif, GnrPktCtx* ctx);

// The instance lock is held (for reading from the packet and timer worlds).
HXK_ReturnStatus GnrRaCreatePeriodic(GnrLif* lif, uint8_t kind);
HXK_ReturnStatus GnrRaAdjustPeriodic(GnrLif* lif, uint8_t kind);
// The instance lock is held (for reading from the packet world).
void GnrRaDestroyPeriodic(GnrLif* lif);
