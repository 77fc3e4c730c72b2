// The overlay tunnels of the transport-node status: the BFD session tables
// and the tunnel endpoints' hxknics through the overlay library (which opens
// the module's device on every call), and what the two tunnel messages make
// of a table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "exporter/core/char_dev_reporter.h"
#include "gnrhxk/gnrhxk_access.h"
#include "talvor/ozn/agg_service/transport_node_status.pb.h"

namespace ozn::exporter {

// One BFD session of the overlay module's table (55 bytes, packed; addresses
// in network order, the rest in host order):
//   0          4           8        10       12       14       16
//   +----------+-----------+--------+--------+--------+--------+--------...
//   | local IP | remote IP | local  | remote | local  | remote | (unused)
//   |          |           | state  | state  | diag   | diag   |
//   +----------+-----------+--------+--------+--------+--------+--------...
//   24         25           26                 47                       55
//   +----------+------------+------------------+------------------------+
//   | disabled | forwarding | (unused)         | round-trip latency, us |
//   +----------+------------+------------------+------------------------+
// States: 0 admin down, 0x40 down, 0x80 init, 0xC0 up. Latency 0: not yet
// measured; all bits set: timed out.
struct __attribute__((packed)) BfdSessionRecord {
  uint32_t localIp;
  uint32_t remoteIp;
  uint16_t localState;
  uint16_t remoteState;
  uint16_t localDiag;
  uint16_t remoteDiag;
  uint8_t unused0[8];
  uint8_t disabled;
  uint8_t forwarding;
  uint8_t unused1[21];
  uint64_t latency;
};
static_assert(sizeof(BfdSessionRecord) == 55);

inline constexpr uint16_t kBfdAdminDown = 0x00;
inline constexpr uint16_t kBfdDown = 0x40;
inline constexpr uint16_t kBfdInit = 0x80;
inline constexpr uint16_t kBfdUp = 0xC0;

inline constexpr size_t kHxknicNameLen = 16;

class TunnelReporter : public CharDevReporter {
 public:
  TunnelReporter() : CharDevReporter(kOverlayDevice) {}

  // The table of one switch, or of all with none; null when unreadable.
  GnrhxkList* GetTunnelsBFDInfo(const char* switchName);
  void ReleaseTunnelsBFDInfo(GnrhxkList* table);
  // The hxknic of the switch that owns `localIp` (network order) into
  // `name`; empty when there is none.
  void GetHxknic(const char* switchName, uint32_t localIp, char (&name)[kHxknicNameLen]);
};

// The session at `index` of a BFD table.
BfdSessionRecord BfdSessionAt(const GnrhxkList& table, int32_t index);

// The summary of every session of `table`.
void SummariseTunnels(const GnrhxkList& table, talvor::ozn::agg_service::TunnelsSummaryMsg* summary);

// One tunnel per session of `table`; `egress` names the hxknic of a local
// address (network order), empty for none.
void AppendTunnels(const GnrhxkList& table, const std::function<std::string(uint32_t)>& egress,
                   talvor::ozn::agg_service::TunnelsMsg* tunnels);

}  // namespace ozn::exporter
