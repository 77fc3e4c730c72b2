// hoststat-agent on the two-host road: hostA's hxkhost with the switch,
// port-control, switch security and overlay modules, its store and
// realizerd, two VMs that reach each other through the overlay; busagentd,
// a TLS broker and agg_manager.py as the managers. What the managers pull
// over the bus is checked against the port-control device read directly and
// against the VMs' own link counters, read before and after each pull so
// that only the frames of that pull's window may differ. Root, rabbitmq-server
// and python3-pika, else skipped with a notice.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/l2/l2_records.h"
#include "hxkuser/hxku.h"
#include "talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.pb.h"
#include "talvor/ozn/agg_service/transport_node_status.pb.h"
#include "tests/exporter_lab/road_lab.h"

namespace {

using namespace l2road;
using namespace ozn::exporter::lab;
namespace agg = talvor::ozn::agg_service::messaging;
namespace l2msg = talvor::ozn::agg_service::l2;
namespace tns = talvor::ozn::agg_service;
namespace l2 = ozn::exporter::l2;

constexpr const char* kL2App = "AggSvc-L2-Switching";
constexpr const char* kNodeApp = "TransportNodeStatusVertical";
constexpr const char* kPortStatusType = "com.talvor.ozn.management.aggservice.l2.HostLogicalPortStatusMsg";
constexpr const char* kMacTableType = "com.talvor.ozn.management.aggservice.l2.MacTableMsg";
constexpr const char* kVtepTableType = "com.talvor.ozn.management.aggservice.l2.VtepTableMsg";
constexpr const char* kControlConnType =
    "com.talvor.ozn.management.agg_service.transport_node_status.ControlConnStatusesMsg";
constexpr const char* kWait = "30";

std::string IdText(const v::UuidMsg& id) { return ozn::exporter::UuidText(id.left(), id.right()); }

// A VM's eth0 as `ip -s link` counts it.
struct LinkCounts {
  int64_t rxPackets = -1, txPackets = -1;
};

// The port's packet and byte counters as the port-control device and a
// pull name them.
using PortCounts = std::map<std::string, int64_t>;

class ExporterL2Lab : public ExporterRoadLab {
 protected:
  // Below 2.4: the counters by name.
  ExporterL2Lab() : ExporterRoadLab("x2", {kL2App, kNodeApp}, 2, 3) {}

  bool Answering() override { return Status(kPortStatusType, {PortOf(a())}, "2").has_value(); }

  static std::string PortOf(const RoadHost& h) { return IdText(h.PortId()); }
  static std::string Vm6(const RoadHost& h) { return "fd00:50::" + std::to_string(h.n); }

  std::optional<Answer> Status(const char* type, const std::vector<std::string>& ids, const char* wait = kWait,
                               const char* app = kL2App) {
    return ExporterRoadLab::Status(type, ids, wait, app);
  }

  LinkCounts VmLink(const RoadHost& h) {
    LinkCounts c;
    const auto r = RunProcess(h.vm->Exec({"ip", "-s", "-j", "link", "show", "dev", "eth0"}));
    if (!r.ok()) {
      ADD_FAILURE() << r.Describe();
      return c;
    }
    std::istringstream json("{\"l\":" + r.out + "}");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    const auto& link = tree.get_child("l").begin()->second;
    c.rxPackets = link.get<int64_t>("stats64.rx.packets");
    c.txPackets = link.get<int64_t>("stats64.tx.packets");
    return c;
  }

  // The port's record from the port-control device, as the exporter asks
  // for it; the named totals a pull reports from it.
  PortCounts Device(const RoadHost& h) {
    PortCounts c = DeviceIfKnown(h);
    if (c.empty()) ADD_FAILURE() << "the device did not give the port";
    return c;
  }
  // Empty while the device does not know the port.
  PortCounts DeviceIfKnown(const RoadHost& h) {
    std::vector<l2::PortStatsRecord> records(l2::kBatch);
    std::snprintf(records[0].zvpId, l2::kPortIdLen, "%s", PortOf(h).c_str());
    const int fd = hxku_open(l2::kPortControlDevice, O_RDWR);
    if (fd < 0) return {};
    l2::PortControlArg arg{1, uint32_t(l2::kBatch * sizeof(l2::PortStatsRecord)),
                           reinterpret_cast<uintptr_t>(records.data())};
    const int rc = hxku_ioctl(fd, l2::kCmdPortStats, &arg);
    hxku_close(fd);
    if (rc != 0 || records[0].status != 0) return {};
    auto w = [&](unsigned k) { return int64_t(l2::PortControlWord(records[0], k)); };
    return {{"rx_packets_total", w(0) + w(2) + w(4) + w(12) + w(14)},
            {"rx_bytes_total", w(1) + w(3) + w(5)},
            {"tx_packets_total", w(6) + w(8) + w(10) + w(13) + w(15)},
            {"tx_bytes_total", w(7) + w(9) + w(11)}};
  }
};

// `lo` <= `got` <= `hi` for each counter: what changed between the reads
// around a pull is all the pull may differ by.
void ExpectBetween(const PortCounts& lo, const Counters& got, const PortCounts& hi, const std::string& port,
                   const char* what) {
  for (const auto& [name, low] : lo) {
    auto found = got.find(port + "/" + name);
    const int64_t value = found == got.end() ? 0 : found->second;
    EXPECT_LE(low, value) << what << ": " << name << " " << Describe(got);
    EXPECT_LE(value, hi.at(name)) << what << ": " << name << " " << Describe(got);
  }
}

TEST_F(ExporterL2Lab, PortCountersMatchTheModuleAndTheVmsAndTablesAndSessionAnswered) {
  // The VMs by ARP (the road's ping) and by ND, then a bounded TCP run.
  ResolvedByArp();
  for (RoadHost& h : hosts_) {
    std::string why;
    ASSERT_TRUE(Sh(h.vm->Exec({"sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=0"}), &why)) << why;
    ASSERT_TRUE(Sh(h.vm->Exec({"ip", "-6", "addr", "add", Vm6(h) + "/64", "dev", "eth0", "nodad"}), &why)) << why;
  }
  EXPECT_TRUE(Eventually(
      [&] { return RunProcess(a().vm->Exec({"ping", "-6", "-c", "1", "-W", "1", Vm6(b())})).ok(); }, 30s, 200ms))
      << "hostA's VM does not reach hostB's by ND";
  const std::string neighbour = RunProcess(a().vm->Exec({"ip", "-6", "neigh", "show", Vm6(b()), "dev", "eth0"})).out;
  EXPECT_NE(neighbour.find("lladdr " + b().VmMac()), std::string::npos) << neighbour;
  Iperf(b(), a(), "hostA's VM to hostB's");

  const std::string port = PortOf(a());
  // The VM's counts read just before the first pull.
  LinkCounts first;
  {
    SCOPED_TRACE("first pull: absolute values, between the device read before and after");
    const PortCounts before = Device(a());
    first = VmLink(a());
    auto got = Summation(1, 0);
    const PortCounts after = Device(a());
    ASSERT_TRUE(got) << Logs();
    ExpectBetween(before, *got, after, port, "the device");
    EXPECT_GT(Of(*got, port + "/rx_packets_total"), 1000) << "the TCP run went through the port: " << Describe(*got);
  }
  {
    // What the VM sent the port received, and the other way round: at
    // least what the VM counted between two reads inside the window of the
    // two pulls, at most what it counted between two reads around it.
    SCOPED_TRACE("acknowledged: the growth since is the VM's own count of the frames between");
    const LinkCounts inFrom = VmLink(a());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a().PingFromVm(b().VmIp()));
    const LinkCounts inTo = VmLink(a());
    auto got = Summation(2, 1);
    const LinkCounts last = VmLink(a());
    ASSERT_TRUE(got) << Logs();
    const int64_t rx = Of(*got, port + "/rx_packets_total"), tx = Of(*got, port + "/tx_packets_total");
    EXPECT_GE(rx, inTo.txPackets - inFrom.txPackets) << Describe(*got);
    EXPECT_GE(tx, inTo.rxPackets - inFrom.rxPackets) << Describe(*got);
    EXPECT_LE(rx, last.txPackets - first.txPackets) << Describe(*got);
    EXPECT_LE(tx, last.rxPackets - first.rxPackets) << Describe(*got);
  }
  {
    SCOPED_TRACE("the switch's MAC and VTEP tables: hostB's VM behind hostB's tunnel endpoint");
    auto answer = Status(kMacTableType, {IdText(kSwitch)});
    ASSERT_TRUE(answer) << Logs();
    l2msg::MacTableMsg macs;
    ASSERT_TRUE(macs.ParseFromString(answer->body));
    EXPECT_FALSE(macs.has_error()) << macs.DebugString();
    EXPECT_EQ(macs.lswitch_id(), IdText(kSwitch));
    bool found = false;
    for (const auto& e : macs.mac_entry()) found |= e.mac_addr() == b().VmMac() && e.vtep_ip() == b().VtepIp();
    EXPECT_TRUE(found) << macs.DebugString();

    answer = Status(kVtepTableType, {IdText(kSwitch)});
    ASSERT_TRUE(answer) << Logs();
    l2msg::VtepTableMsg vteps;
    ASSERT_TRUE(vteps.ParseFromString(answer->body));
    EXPECT_FALSE(vteps.has_error()) << vteps.DebugString();
    found = false;
    for (const auto& e : vteps.vtep_entry()) found |= e.vtep_ip() == b().VtepIp();
    EXPECT_TRUE(found) << vteps.DebugString();
  }
  {
    SCOPED_TRACE("the transport node: the controller session the node proxy's client wrote");
    auto answer = Status(kControlConnType, {}, kWait, kNodeApp);
    ASSERT_TRUE(answer) << Logs();
    tns::ControlConnStatusesMsg sessions;
    ASSERT_TRUE(sessions.ParseFromString(answer->body));
    ASSERT_EQ(sessions.controllers_size(), 1) << sessions.DebugString();
    EXPECT_EQ(sessions.controllers(0).controller_ip().ipv4(), ControllerSession().ip().ipv4());
    EXPECT_EQ(sessions.controllers(0).status(), tns::ControlConnStatusMsg::UP);
    EXPECT_EQ(sessions.status_summary().rolled_up_status(), tns::StatusSummaryMsg::UP) << sessions.DebugString();
  }
}

// The port-control module unloaded and loaded again. The device's users
// stop for it, as on an upgrade: realizerd and the exporter (whose
// transport-node reporter holds the device open for its life). The new
// module does not know the VM's port: the managers' sequence goes on, the
// pull is answered and the port's counters are left out, never reported
// from the old module's values.
TEST_F(ExporterL2Lab, PortControlReloadAnsweredWithoutStaleCounters) {
  const std::string port = PortOf(a());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a().PingFromVm(b().VmIp()));
  auto got = Summation(1, 0);
  ASSERT_TRUE(got) << Logs();
  ASSERT_GT(Of(*got, port + "/rx_packets_total"), 0) << Describe(*got);

  StopAgent(a());
  exporter_->Kill(SIGTERM);
  ASSERT_TRUE(exporter_->Wait(30s));
  EXPECT_EQ(exporter_->exit_code(), 0);
  std::string answer;
  ASSERT_TRUE(Eventually([&] { return (answer = a().Ask("unload oznt-kcp")) == "ok"; }, 30s, 200ms)) << answer;
  ASSERT_EQ(a().Ask("load oznt-kcp"), "ok");
  std::string why;
  ASSERT_TRUE(StartAgent(a(), &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartExporter());
  ASSERT_NO_FATAL_FAILURE(Registered());
  ASSERT_TRUE(Eventually([&] { return a().PingFromVm(b().VmIp()); }, 30s, 200ms));
  EXPECT_TRUE(DeviceIfKnown(a()).empty()) << "the new module knows the port: compare its counters here";

  got = Summation(2, 1);
  ASSERT_TRUE(got) << Logs();
  EXPECT_EQ(got->count(port + "/rx_packets_total"), 0u) << Describe(*got);
  EXPECT_EQ(got->count(port + "/tx_packets_total"), 0u) << Describe(*got);
  for (const auto& [key, value] : *got) EXPECT_GE(value, 0) << key;
}

}  // namespace
