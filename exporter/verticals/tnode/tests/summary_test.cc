// The roll-ups of the schema's summaries and what the tunnel messages make
// of BFD tables, from tables built here in the module's record layout.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/verticals/tnode/base_transport_node_status_vertical.h"
#include "exporter/verticals/tnode/tunnel_reporter.h"

namespace ozn::exporter {
namespace {

using Rolled = tns::StatusSummaryMsg;

// Unknown entries decide the result only when nothing else is counted: 3 up with 5 unknown is up,
// 2 down with 1 unknown is down, and 2 unknown alone is unknown. Any mix of up and down, or any
// degraded entry, gives degraded. emptyIsUp matters only when all four counts are 0; with one
// unknown it changes nothing.
TEST(StatusSummary, RollUpRules) {
  struct Case {
    int32_t up, down, degraded, unknown;
    bool emptyIsUp;
    Rolled::RolledUpStatus expect;
  } cases[] = {
      {0, 0, 0, 0, false, Rolled::DOWN},     {0, 0, 0, 0, true, Rolled::UP},
      {0, 0, 0, 2, false, Rolled::UNKNOWN},  {3, 0, 0, 5, false, Rolled::UP},
      {0, 2, 0, 1, false, Rolled::DOWN},     {1, 0, 1, 0, false, Rolled::DEGRADED},
      {1, 1, 0, 0, false, Rolled::DEGRADED}, {0, 0, 1, 0, true, Rolled::DEGRADED},
      {0, 0, 0, 1, true, Rolled::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.up << "/" << c.down << "/" << c.degraded << "/" << c.unknown << " empty-up "
                                    << c.emptyIsUp);
    tns::StatusSummaryMsg summary;
    BaseTransportNodeStatusVertical::FillStatusSummary(c.up, c.down, c.degraded, c.unknown, &summary, c.emptyIsUp);
    EXPECT_EQ(summary.rolled_up_status(), c.expect);
    EXPECT_EQ(summary.num_up(), uint32_t(c.up));
    EXPECT_EQ(summary.num_down(), uint32_t(c.down));
    EXPECT_EQ(summary.num_degraded(), uint32_t(c.degraded));
  }
}

// Gives both ends the same state and diagnostic; a test that needs them to differ sets the remote
// fields afterwards. inet_addr delivers the addresses in network byte order, as the records hold
// them, while the messages are expected in host order, 0x0a000001 for 10.0.0.1.
BfdSessionRecord Session(const char* local, const char* remote, uint16_t state, uint16_t diag = 0,
                         uint64_t latency = 0) {
  BfdSessionRecord s{};
  s.localIp = inet_addr(local);
  s.remoteIp = inet_addr(remote);
  s.localState = state;
  s.remoteState = state;
  s.localDiag = diag;
  s.remoteDiag = diag;
  s.latency = latency;
  return s;
}

// Takes a copy and returns it, so it can wrap a Session() call. State and diagnostic stay as they
// were, which lets the tests show that the flag outweighs them.
BfdSessionRecord Disabled(BfdSessionRecord s) {
  s.disabled = 1;
  return s;
}

// Owns the records and the list that points into them. The list is valid only while `records`
// keeps its buffer, so the vector must not be resized, and a copied Table would point into the
// original's records. The tests build each one in place.
struct Table {
  explicit Table(std::vector<BfdSessionRecord> sessions) : records(std::move(sessions)) {
    list.count = int32_t(records.size());
    list.entries = records.data();
  }
  std::vector<BfdSessionRecord> records;
  GnrhxkList list{};
};

// Every state other than up counts as down here, init and admin down included. Disabled sessions
// count as neither and do not contribute their endpoint, so a table of nothing else is unknown,
// unlike an empty one, which is up.
TEST(TunnelsSummary, CountsStatesDiagnosticsAndEndpoints) {
  struct Case {
    const char* what;
    std::vector<BfdSessionRecord> sessions;
    Rolled::RolledUpStatus status;
    uint32_t up, down;
    std::vector<uint32_t> vteps;
  } cases[] = {
      {"no sessions: up", {}, Rolled::UP, 0, 0, {}},
      {"all disabled: unknown",
       {Disabled(Session("10.0.0.1", "10.0.0.2", kBfdUp)), Disabled(Session("10.0.0.1", "10.0.0.3", kBfdDown))},
       Rolled::UNKNOWN, 0, 0, {}},
      {"up and not up: degraded, one endpoint for two sessions",
       {Session("10.0.0.1", "10.0.0.2", kBfdUp), Session("10.0.0.1", "10.0.0.3", kBfdInit)},
       Rolled::DEGRADED, 1, 1, {0x0a000001}},
      {"only not up: down, endpoints in ascending order",
       {Session("10.0.0.9", "10.0.0.2", kBfdDown, 1), Session("10.0.0.1", "10.0.0.3", kBfdAdminDown, 7)},
       Rolled::DOWN, 0, 2, {0x0a000001, 0x0a000009}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table(c.sessions);
    tns::TunnelsSummaryMsg summary;
    SummariseTunnels(table.list, &summary);
    const auto& inner = summary.status_summary().status_summary();
    EXPECT_EQ(inner.rolled_up_status(), c.status);
    EXPECT_EQ(inner.num_up(), c.up);
    EXPECT_EQ(inner.num_down(), c.down);
    ASSERT_EQ(summary.vtep_ips_size(), int(c.vteps.size()));
    for (size_t i = 0; i < c.vteps.size(); ++i) EXPECT_EQ(summary.vtep_ips(int(i)).ipv4(), c.vteps[i]);
    // Both count messages must be present even for an empty table.
    EXPECT_TRUE(summary.status_summary().has_bfd_status_count());
    EXPECT_TRUE(summary.status_summary().has_bfd_diagnostic_count());
  }

  // The fourth session has a state and a diagnostic outside the known ranges. Diagnostics 0 to 8
  // have a counter, so 8 is the last one counted and 9 the first that is only logged.
  Table mixed({Session("10.0.0.1", "10.0.0.2", kBfdUp, 0), Session("10.0.0.1", "10.0.0.3", kBfdDown, 1),
               Session("10.0.0.1", "10.0.0.4", kBfdDown, 8), Session("10.0.0.1", "10.0.0.5", 0x33, 9)});
  testing::LogCapture capture(OZN_ERROR);
  tns::TunnelsSummaryMsg summary;
  SummariseTunnels(mixed.list, &summary);
  const std::string text = capture.Stop();
  const auto& states = summary.status_summary().bfd_status_count();
  EXPECT_EQ(states.num_bfd_up(), 1u);
  EXPECT_EQ(states.num_bfd_down(), 2u);
  // The counts are unsigned, so a sum of 0 means that both are 0. The session with state 0x33 must
  // not turn up in either.
  EXPECT_EQ(states.num_bfd_admin_down() + states.num_bfd_init(), 0u);
  const auto& diag = summary.status_summary().bfd_diagnostic_count();
  EXPECT_EQ(diag.num_no_diagnostic(), 1u);
  EXPECT_EQ(diag.num_control_detection_time_expired(), 1u);
  EXPECT_EQ(diag.num_reverse_concatenated_path_down(), 1u);
  // The log prints the state in decimal, and 0x33 is 51.
  EXPECT_NE(text.find("Undefined local state: 51"), std::string::npos) << text;
  EXPECT_NE(text.find("Undefined local diag: 9"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode=\"MPA12004\""), std::string::npos) << text;
}

TEST(TunnelsSummary, ZeroCountsGiveAnUpSummaryWithBothCountMessages) {
  const uint32_t states[kBfdStateCount] = {};
  const uint32_t diagnostics[kBfdDiagnosticCount] = {};
  tns::TunnelStatusSummaryMsg summary;
  BaseTransportNodeStatusVertical::FillTunnelStatusSummary(0, 0, 0, states, diagnostics, &summary);
  EXPECT_EQ(summary.status_summary().rolled_up_status(), Rolled::UP);
  // Each field takes two bytes, one for its tag and one for the value 0, so four fields make 8
  // bytes and nine make 18. Fields left unset would take none, and the size would be 0.
  EXPECT_EQ(summary.bfd_status_count().ByteSizeLong(), 8u) << "four fields present, all 0";
  EXPECT_EQ(summary.bfd_diagnostic_count().ByteSizeLong(), 18u) << "nine fields present, all 0";
}

// Four sessions cover the ways a record is turned into a message: an ordinary one, a disabled one,
// one with values outside the known ranges and one that is administratively down. The tunnels keep
// the order of the records, so index i in the checks is session i.
TEST(Tunnels, OneTunnelPerSession) {
  BfdSessionRecord active = Session("192.0.2.1", "10.0.0.1", kBfdUp, 0, 250);
  active.forwarding = 1;
  // The remote end differs from the local one, so that a mix-up of the two would show.
  active.remoteState = kBfdInit;
  active.remoteDiag = 3;
  // The state, the diagnostic and the latency of 99 are all set, though the tunnel must show none
  // of them.
  BfdSessionRecord disabled = Disabled(Session("192.0.2.1", "10.0.0.2", kBfdDown, 6, 99));
  BfdSessionRecord strange = Session("192.0.2.7", "10.0.0.3", 0x11, 12, ~uint64_t(0));
  BfdSessionRecord adminDown = Session("192.0.2.1", "10.0.0.4", kBfdAdminDown, 6);
  Table table({active, disabled, strange, adminDown});
  std::vector<uint32_t> asked;
  testing::LogCapture capture(OZN_ERROR);
  tns::TunnelsMsg tunnels;
  // The callback turns a local address into an interface name and gets it as the record holds it,
  // in network byte order, hence the comparison with inet_addr. An empty name means that no
  // interface is known, and the field is then left out.
  AppendTunnels(
      table.list,
      [&](uint32_t local) {
        asked.push_back(local);
        return local == inet_addr("192.0.2.1") ? std::string("vmk10") : std::string();
      },
      &tunnels);
  const std::string text = capture.Stop();
  ASSERT_EQ(tunnels.tunnels_size(), 4);
  // One lookup per session: the disabled one is looked up too, and the address shared by three
  // sessions is asked for three times.
  EXPECT_EQ(asked.size(), 4u);

  const tns::TunnelMsg& a = tunnels.tunnels(0);
  EXPECT_EQ(a.tunnel_name(), "geneve167772161") << "the remote address read as one number";
  EXPECT_EQ(a.status(), tns::TunnelMsg::UP);
  EXPECT_EQ(a.local_ip().ipv4(), 0xc0000201u);
  EXPECT_EQ(a.remote_ip().ipv4(), 0x0a000001u);
  EXPECT_EQ(a.encap(), tns::TunnelMsg::GENEVE);
  EXPECT_EQ(a.egress_interface(), "vmk10");
  EXPECT_TRUE(a.bfd_properties().active());
  EXPECT_TRUE(a.bfd_properties().forwarding());
  EXPECT_EQ(a.bfd_properties().state(), tns::BFDPropertiesMsg::UP);
  EXPECT_EQ(a.bfd_properties().remote_state(), tns::BFDPropertiesMsg::INIT);
  EXPECT_EQ(a.bfd_properties().diagnostic(), tns::BFDPropertiesMsg::NO_DIAGNOSTIC);
  EXPECT_EQ(a.bfd_properties().remote_diagnostic(), tns::BFDPropertiesMsg::NEIGHBOR_SIGNALED_SESSION_DOWN);
  EXPECT_EQ(a.latency_type(), tns::TunnelMsg::VALID);
  EXPECT_EQ(a.latency_value(), 250u);

  const tns::TunnelMsg& d = tunnels.tunnels(1);
  EXPECT_EQ(d.tunnel_name(), "geneve167772162");
  EXPECT_EQ(d.status(), tns::TunnelMsg::DOWN);
  EXPECT_FALSE(d.bfd_properties().active()) << "diagnostic 6";
  EXPECT_FALSE(d.bfd_properties().forwarding());
  EXPECT_FALSE(d.bfd_properties().has_state());
  EXPECT_FALSE(d.bfd_properties().has_diagnostic());
  EXPECT_FALSE(d.has_latency_type()) << "a disabled session has no latency";

  // Unknown values are logged and their fields left out, not mapped to a default; the state 0x11
  // appears in the log as 17. A latency with all bits set reads as a timeout and carries no value.
  const tns::TunnelMsg& s = tunnels.tunnels(2);
  EXPECT_EQ(s.status(), tns::TunnelMsg::DOWN);
  EXPECT_FALSE(s.has_egress_interface());
  EXPECT_FALSE(s.bfd_properties().has_state());
  EXPECT_FALSE(s.bfd_properties().has_remote_state());
  EXPECT_FALSE(s.bfd_properties().has_diagnostic());
  EXPECT_EQ(s.latency_type(), tns::TunnelMsg::TIMEOUT);
  EXPECT_FALSE(s.has_latency_value());
  for (const char* line : {"Unknown BFD local state: 17", "Unknown BFD remote state: 17", "Unknown BFD local diag: 12",
                           "Unknown BFD remote diag: 12"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // One tunnel that is admin down has the status unknown, although the summary counts such a
  // session as down. Its latency of 0 means not ready, again without a value.
  const tns::TunnelMsg& z = tunnels.tunnels(3);
  EXPECT_EQ(z.status(), tns::TunnelMsg::UNKNOWN) << "admin down";
  EXPECT_EQ(z.bfd_properties().state(), tns::BFDPropertiesMsg::ADMIN_DOWN);
  EXPECT_EQ(z.latency_type(), tns::TunnelMsg::NOT_READY);
  EXPECT_FALSE(z.has_latency_value());
}

}  // namespace
}  // namespace ozn::exporter
