/*
 * Calls the host node vertical directly, without a client, on tool outputs recorded under a
 * temporary root. Status tests read the message the vertical fills; statistics tests pass it a
 * real store factory and flatten the stores afterwards. Many failures leave no more than an absent
 * field or a target error, so the tests also capture the log and look for the line that names the
 * cause. The outputs have to be recorded before the vertical is asked, because it runs the tools
 * during the request.
 */
#include "exporter/verticals/node/qev_host_node_status_vertical.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/error_store.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "exporter/verticals/tools/tool_stream.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {
namespace {

namespace pb = talvor::ozn::agg_service::node;
using testing::HostToolsRoot;
using testing::ToolOutput;
using ozn::testing::LogCapture;

// Keys under which outputs are recorded. They leave out the tool's directory: the load command is
// logged as /sbin/hostadmin and so on, but its key starts at hostadmin.
constexpr const char* kLoad = "hostadmin system process stats load get";
constexpr const char* kMemTotal = "memtally -r comp-stats -s total";
constexpr const char* kMemFree = "memtally -r comp-stats -s free";
constexpr const char* kUptime = "sysprobe -e get /timer/info";
constexpr const char* kRamdisks = "hostadmin system mirafs ramdisk list";
constexpr const char* kNics = "hostadmin network nic list";
constexpr const char* kHxknics = "qevcfg-hxknic -l";
// Two heading lines for the ramdisk and NIC lists, one for the host-kernel list. The reader drops
// a fixed number of lines, so with one too few here the first data line would be lost as a
// heading.
const std::string kRamdiskHeadings = "Ramdisk Name ...\n------------ ...\n";
const std::string kNicHeadings = "Name PCI ...\n---- ---\n";
const std::string kHxkHeading = "Interface Port Group ...\n";

// The memory parser takes the first number after three lines, so the value has to stand on the
// fourth.
std::string Mem(const std::string& value) { return "Memory\nComponent Value\n--------- -----\ntotal " + value + "\n"; }

class HostNodeTest : public ::testing::Test {
 protected:
  // Cuts the wait for a hanging tool to 1.5 seconds. The hang case also expects this number in its
  // log line, so the two must change together.
  void SetUp() override { SetToolTimeout(std::chrono::milliseconds(1500)); }
  // The timeout is set by a free function and outlives the fixture, so it is put back for the
  // tests that follow.
  void TearDown() override { SetToolTimeout(std::chrono::seconds(30)); }

  // Returns a copy, since the vector holding the message ends with this call. If the vertical gave
  // none, the expectation fails and an empty message keeps the caller's checks from reading out of
  // bounds.
  pb::NodeStatusPropertiesMsg Status(QevHostNodeStatusVertical& vertical) {
    std::vector<std::shared_ptr<NodeStatusPropertiesMsg>> out;
    vertical.GetNodeStatusProperties({}, out);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? pb::NodeStatusPropertiesMsg() : *out[0];
  }
  // Gives the first entry with this id, as a pointer into `m`, which must therefore outlive it. An
  // interface listed twice has to be counted by walking the entries.
  const pb::NodeInterfacePropertiesMsg* Interface(const pb::NodeStatusPropertiesMsg& m, const std::string& id) {
    for (const auto& entry : m.interface_status()) {
      if (entry.interface_id() == id) return &entry;
    }
    return nullptr;
  }

  HostToolsRoot root_;
};

// The shipped recorded outputs: every field the handler sets.
TEST_F(HostNodeTest, StatusPropertiesFromTheHostTools) {
  QevHostNodeStatusVertical vertical("HostNodeStatusVertical");
  // Taken before the request, so it is a lower bound for the system time in the message whatever
  // the speed of the tools.
  const time_t before = time(nullptr);
  const pb::NodeStatusPropertiesMsg m = Status(vertical);
  const auto& overall = m.overall_status();
  EXPECT_GT(overall.cpu_cores(), 0u);
  EXPECT_FLOAT_EQ(overall.load_average_one(), 0.52f);
  EXPECT_FLOAT_EQ(overall.load_average_five(), 0.44f);
  EXPECT_FLOAT_EQ(overall.load_average_fifteen(), 0.31f);
  EXPECT_EQ(overall.mem_total(), 16777216u);
  // Used memory is derived, not read: total minus free, here 16777216 - 9437184 = 7340032.
  EXPECT_EQ(overall.mem_used(), 16777216u - 9437184u);
  // Checked for presence only; their values are left open.
  EXPECT_TRUE(overall.has_mem_cache() && overall.has_swap_total() && overall.has_swap_used());
  // The tool reports microseconds, the message whole seconds; 86400 is one day.
  EXPECT_EQ(overall.uptime(), 86400u);
  EXPECT_GE(overall.system_time(), uint64_t(before));
  EXPECT_FALSE(overall.has_dpdk_cpu_cores());

  ASSERT_EQ(m.file_systems_size(), 3);
  EXPECT_EQ(m.file_systems(0).device(), "root");
  EXPECT_EQ(m.file_systems(0).mount_point(), "/");
  EXPECT_EQ(m.file_systems(0).total(), 32768u);
  EXPECT_EQ(m.file_systems(0).used(), 3524u);
  EXPECT_EQ(m.file_systems(2).type(), "ramdisk");

  // The physical NICs first, then the host-kernel ones with an IPv4 line.
  ASSERT_EQ(m.interface_status_size(), 4);
  EXPECT_EQ(m.interface_status(0).interface_id(), "pxnic0");
  EXPECT_EQ(m.interface_status(3).interface_id(), "hxk1");
  const auto* pxnic1 = Interface(m, "pxnic1");
  EXPECT_EQ(pxnic1->mtu(), 9000u);
  // Administrative state and link state come from separate columns, and this NIC is switched on
  // without a link, so mixing up the two would show here.
  EXPECT_EQ(pxnic1->link_status(), pb::NodeInterfacePropertiesMsg::DOWN);
  EXPECT_EQ(pxnic1->admin_status(), pb::NodeInterfacePropertiesMsg::UP);
  EXPECT_EQ(pxnic1->interface_alias_size(), 0);
  const auto* hxk0 = Interface(m, "hxk0");
  ASSERT_EQ(hxk0->interface_alias_size(), 1);
  const auto& alias = hxk0->interface_alias(0);
  EXPECT_EQ(alias.ip_address().ipv4(), 0x0A140005u);
  EXPECT_EQ(alias.netmask(), "255.255.255.0");
  EXPECT_EQ(alias.broadcast_address(), "10.20.0.255");
  EXPECT_EQ(alias.mac_address(), "00:50:56:01:02:03");
  EXPECT_EQ(alias.ip_configuration(), pb::InterfaceAliasMsg::STATIC);
  EXPECT_EQ(hxk0->mtu(), 1500u);
  EXPECT_EQ(hxk0->link_status(), pb::NodeInterfacePropertiesMsg::UP);
  EXPECT_EQ(Interface(m, "hxk1")->interface_alias(0).ip_configuration(), pb::InterfaceAliasMsg::DHCP);
}

// Recorded outputs that differ from the normal ones, one tool at a time:
// missing labels, over-long fields and lines, output beyond the buffer, a
// tool that hangs or fails. The message always comes back; only the
// affected fields stay unset.
TEST_F(HostNodeTest, BadToolOutputsLeaveTheirFieldsUnset) {
  const std::string loadHead = "Load:\n";
  struct Case {
    const char* name;
    std::map<std::string, ToolOutput> outputs;
    std::function<void(const pb::NodeStatusPropertiesMsg&)> check;
    const char* logged;  // or null
  };
  // Built from the stream's own bound, so the line stays too long if that bound is changed.
  const std::string longHxk(ToolStream::kMaxLine + 100, 'h');
  // Several inputs are sized by the parsers' limits. The 256 blanks overfill the 256-byte load
  // buffer and the 600 digits the 512-byte memory buffer; 4294967296 is 2^32, beyond a signed
  // 32-bit count. An uptime of 999999 microseconds is cut to 0 whole seconds.
  const Case cases[] = {
      {"load lines in another order",
       {{kLoad, {loadHead + "   Load 1 Minute: 1.0\n   Load 5 Minutes: 2.0\n   Load 15 Minutes: 3.0\n"}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_load_average_one()); },
       "Could not get load average: output of /sbin/hostadmin system process stats load get changed"},
      {"load output filling the buffer",
       {{kLoad, {loadHead + "   Load 1 Minute: 1.0\n   Load 15 Minutes: 3.0\n   Load 5 Minutes: 2.0\n" +
                     std::string(256, ' ')}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_load_average_five()); }, "Could not get load average"},
      {"load tool hangs",
       {{kLoad, {"", 0, true}}},
       [](const auto& m) {
         EXPECT_FALSE(m.overall_status().has_load_average_one());
         // Uptime is read after the load, so its presence shows that the request went on once the
         // hanging tool was given up.
         EXPECT_TRUE(m.overall_status().has_uptime());
       },
       "did not end within 1500 ms"},
      {"total memory tool fails, free not asked",
       {{kMemTotal, {"", 1}}, {kMemFree, {Mem("1")}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_mem_total()); },
       "Could not get mem info: output of memtally -r comp-stats -s total changed"},
      {"free above total", {{kMemTotal, {Mem("100")}}, {kMemFree, {Mem("300")}}},
       [](const auto& m) {
         EXPECT_EQ(m.overall_status().mem_total(), 100u);
         // 100 - 300 is held at 0; in an unsigned field it would otherwise wrap to a huge value.
         EXPECT_EQ(m.overall_status().mem_used(), 0u);
       },
       nullptr},
      {"memory beyond the buffer", {{kMemTotal, {Mem(std::string(600, '7'))}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_mem_used()); }, "output of memtally"},
      {"memory above a signed count", {{kMemTotal, {Mem("4294967296")}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_mem_total()); },
       "Failed to get number 4294967296: Numerical result out of range"},
      {"uptime label missing", {{kUptime, {"Timer info {\n   uptime:5\n}\n"}}},
       [](const auto& m) { EXPECT_FALSE(m.overall_status().has_uptime()); },
       "Could not get uptime: output changed for sysprobe -e get /timer/info:"},
      {"uptime below a second", {{kUptime, {"System uptime (us):999999\n"}}},
       [](const auto& m) { EXPECT_EQ(m.overall_status().uptime(), 0u); }, nullptr},
      {"ramdisk lines short, unconvertible, with units",
       {{kRamdisks,
         {kRamdiskHeadings + "short a b c d 5 f 7 8 9 10 11 12 13 14 15 16 17\n" +
          "bad a b c d max f 7 8 9 10 11 12 13 14 15 16 17 /bad\n" +
          "unit a b c d 2048KiB f 12KiB 8 9 10 11 12 13 14 15 16 17 /unit\n"}}},
       [](const auto& m) {
         // "short" ends one token before the mount point and "bad" has "max" in place of the
         // total, so both lines are dropped. In "unit", counted from 0, token 5 gives 2048, token
         // 7 gives 12 and token 18 the mount point; conversion stops at the KiB suffix.
         ASSERT_EQ(m.file_systems_size(), 1);
         EXPECT_EQ(m.file_systems(0).total(), 2048u);
         EXPECT_EQ(m.file_systems(0).used(), 12u);
         EXPECT_EQ(m.file_systems(0).mount_point(), "/unit");
       },
       "Exception stol converting FS max string max to int"},
      {"nic list with few tokens, odd links and MTUs",
       {{kNics,
         {kNicHeadings + "pxnic0 pci drv Up\npxnic1 pci drv Up UpLink 0 Full mac 1500abc\n" +
          "pxnic2 pci drv Down Down 0 Full mac none\nx y z\n"}}},
       [this](const auto& m) {
         // Four tokens reach just as far as the administrative state. Link and MTU come later in
         // the line and stay unset, but the interface is still reported.
         const auto* p0 = Interface(m, "pxnic0");
         EXPECT_TRUE(p0->has_admin_status() && !p0->has_link_status() && !p0->has_mtu());
         // "UpLink" is not exactly "Up", yet it counts as a link that is up.
         EXPECT_EQ(Interface(m, "pxnic1")->link_status(), pb::NodeInterfacePropertiesMsg::UP);
         // Conversion stops at the first character that is no digit, so "1500abc" gives 1500,
         // while "none" has no digits to read and leaves the MTU unset.
         EXPECT_EQ(Interface(m, "pxnic1")->mtu(), 1500u);
         EXPECT_FALSE(Interface(m, "pxnic2")->has_mtu());
         EXPECT_EQ(Interface(m, "pxnic2")->admin_status(), pb::NodeInterfacePropertiesMsg::DOWN);
         // Three tokens end before the administrative state, and such a line yields no interface.
         EXPECT_EQ(Interface(m, "x"), nullptr);
       },
       "Exception stoi converting MTU string none to int"},
      {"host-kernel NICs: bad address, IPv6 only, over-long line, no type, listed twice",
       {{kHxknics,
         {kHxkHeading + "hxk0 pg IPv4 10.20.300.5 255.0.0.0 10.255.255.255 aa:bb 1500 65535 false STATIC\n" +
          "hxk1 pg IPv6 fe80::1 64 aa:cc 1500 65535 true STATIC\n" + "hxk2 " + longHxk + " IPv4 1.2.3.4\n" +
          "hxk3 two words IPv4 10.0.0.3 255.0.0.0\n" + "hxk4 pg IPv4 10.0.0.4 m b mac 9000 1 true DHCPv6\n" +
          "hxk4 pg IPv4 10.0.0.9 m b mac 9000 1 true DHCP\n"}}},
       [this](const auto& m) {
         const auto* hxk0 = Interface(m, "hxk0");
         ASSERT_NE(hxk0, nullptr);
         // The third octet, 300, is above 255, so the address is refused. The alias is still
         // filled with the rest of the line.
         EXPECT_FALSE(hxk0->interface_alias(0).has_ip_address());
         EXPECT_EQ(hxk0->interface_alias(0).netmask(), "255.0.0.0");
         // A host-kernel NIC has one enabled column, and "false" there sets both link and
         // administrative state to down.
         EXPECT_EQ(hxk0->link_status(), pb::NodeInterfacePropertiesMsg::DOWN);
         EXPECT_EQ(hxk0->admin_status(), pb::NodeInterfacePropertiesMsg::DOWN);
         EXPECT_EQ(Interface(m, "hxk1"), nullptr);
         // The over-long line does contain an IPv4 address, but it is dropped before parsing
         // because it was cut.
         EXPECT_EQ(Interface(m, "hxk2"), nullptr);
         const auto* hxk3 = Interface(m, "hxk3");
         // The port group is two words here, which shifts every later column. The address is still
         // found, so columns are counted from the IPv4 token and not from the start of the line.
         EXPECT_EQ(hxk3->interface_alias(0).ip_address().ipv4(), 0x0A000003u);
         EXPECT_FALSE(hxk3->interface_alias(0).has_ip_configuration());
         EXPECT_FALSE(hxk3->has_link_status());
         int hxk4 = 0;
         for (const auto& entry : m.interface_status()) {
           if (entry.interface_id() != "hxk4") continue;
           ++hxk4;
           EXPECT_EQ(entry.interface_alias(0).ip_address().ipv4(), 0x0A000009u);
         }
         EXPECT_EQ(hxk4, 2);
       },
       "Address 10.20.300.5 of intf hxk0 is no IPv4 address, skipped"},
      {"no tools at all", {}, [](const auto& m) {
         EXPECT_FALSE(m.overall_status().has_mem_total());
         EXPECT_EQ(m.file_systems_size(), 0);
         EXPECT_EQ(m.interface_status_size(), 0);
         // The system time needs no host tool, so it is set even when none can be started.
         EXPECT_TRUE(m.overall_status().has_system_time());
       },
       "Pipe open failed with error 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty map stands for a host without tools: both program directories are moved away, and
    // opening a command fails with error 2, no such file.
    if (c.outputs.empty()) {
      std::filesystem::rename(root_.dir() / "bin", root_.dir() / "bin.off");
      std::filesystem::rename(root_.dir() / "sbin", root_.dir() / "sbin.off");
    }
    root_.Record(c.outputs);
    // The tools' own log is cleared for each case; a call made by an earlier case would otherwise
    // be found in the check on the free memory command.
    std::filesystem::remove(root_.dir() / "etc" / "hosttool.log");
    // A new vertical for each case, because the processor count and the netstack map persist in it
    // between requests.
    QevHostNodeStatusVertical vertical("HostNodeStatusVertical");
    LogCapture log(OZN_INFO);
    const pb::NodeStatusPropertiesMsg m = Status(vertical);
    const std::string text = log.Stop();
    c.check(m);
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // Used memory needs both numbers, so once the total has failed the free memory tool must not
    // be started at all. The tools' log shows which commands ran.
    if (c.outputs.count(kMemTotal) && c.outputs.at(kMemTotal).status != 0) {
      EXPECT_EQ(ozn::testing::ReadFile(root_.dir().file("etc/hosttool.log")).find(kMemFree), std::string::npos);
    }
    // This point is reached even if a fatal assertion in the check failed, since that returns from
    // the lambda alone. The directories are therefore back in place for the next case.
    if (c.outputs.empty()) {
      std::filesystem::rename(root_.dir() / "bin.off", root_.dir() / "bin");
      std::filesystem::rename(root_.dir() / "sbin.off", root_.dir() / "sbin");
    }
  }
}

// The store's contents of one target after a pull, named or as a vector.
struct Recorded {
  // Which of the two forms is filled depends on the managers' version; errors are kept apart, as a
  // target can have them without any counter.
  std::map<std::string, int64_t> named;
  std::vector<int64_t> vector;
  std::set<int32_t> errors;
};
std::map<std::string, Recorded> Collected(const ProtoStoreFactoryImpl& factory) {
  std::map<std::string, Recorded> out;
  // Generic because the factory keeps two collections of different types, one for each kind of
  // target context. Both nest the same way: a collection by key, then a store by target id.
  auto add = [&out](const auto& collections) {
    for (const auto& [key, coll] : *collections) {
      for (const auto& [id, store] : *coll) {
        auto* map = dynamic_cast<TargetStatsMap*>(store.get());
        if (map == nullptr) continue;
        for (const auto& [stat, value] : *map->statsMap) out[id].named[stat] = value;
        // An empty vector is passed over, so it cannot wipe out one already found for the same id
        // in another collection.
        if (!map->statsVector->empty()) out[id].vector = *map->statsVector;
        // Runs for stores without counters too, so a target that holds nothing but an error still
        // gets an entry.
        out[id].errors.insert(map->errorCodes->begin(), map->errorCodes->end());
      }
    }
  };
  add(factory.CurStatsMap());
  add(factory.CurStatsMapNew());
  return out;
}

// Managers up to 2.3 get named counters, later ones an 11-slot vector.
TEST_F(HostNodeTest, InterfaceStatisticsByManagerVersion) {
  struct Case {
    uint32_t major, minor;
    bool named;
  };
  // Major and minor are compared separately, against 2 and 3. So 2.3 and 0.0 give names, 2.4 and
  // 1.4 fail on the minor number, and 3.0 fails on the major.
  const Case cases[] = {{2, 3, true}, {0, 0, true}, {2, 4, false}, {3, 0, false}, {1, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    QevHostNodeStatusVertical vertical("HostNodeStatusVertical");
    vertical.mpMajorVersion = c.major;
    vertical.mpMinorVersion = c.minor;
    // The slot numbers are known as soon as the vertical exists, before any pull.
    EXPECT_EQ(vertical.GetInterfaceStatCount(), 11);
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    vertical.GetHostNodeInterfaceStatistics(POLL_STAT_OVERWRITE, factory);
    const auto got = Collected(*factory);
    ASSERT_EQ(got.size(), 4u);
    // Filled during the poll. The instance name becomes part of the path under which the counters
    // of hxk1 are read, so the map has to be refreshed before them.
    EXPECT_EQ(vertical.netstackMap().at("hxk1"), "vmotion");
    const Recorded& pxnic0 = got.at("pxnic0");
    const Recorded& hxk1 = got.at("hxk1");
    if (c.named) {
      // pxnic0: Rx Packets 1000, Tx Packets 1001, Rx Bytes 1002, ...
      EXPECT_EQ(pxnic0.named, (std::map<std::string, int64_t>{{"rx_packets", 1000}, {"tx_packets", 1001},
                                                               {"rx_bytes", 1002}, {"tx_bytes", 1003},
                                                               {"rx_errors", 1004}, {"tx_errors", 1005},
                                                               {"rx_dropped", 1006}, {"tx_dropped", 1007},
                                                               {"tx_carrier", 1008}}));
      // One fewer than the physical NIC's nine: there is no carrier counter.
      EXPECT_EQ(hxk1.named.size(), 8u);
      EXPECT_EQ(hxk1.named.at("tx_dropped"), 1007);
      EXPECT_TRUE(pxnic0.vector.empty());
    } else {
      // Receive counters take slots 0 to 4 and transmit counters 5 to 10, each starting with bytes
      // and packets. Slots 4 and 9 have no source in the tool's output and stay -1.
      EXPECT_EQ(pxnic0.vector, (std::vector<int64_t>{1002, 1000, 1004, 1006, -1, 1003, 1001, 1005, 1007, -1, 1008}));
      EXPECT_EQ(hxk1.vector, (std::vector<int64_t>{1002, 1000, 1004, 1006, -1, 1003, 1001, 1005, 1007, -1, -1}));
      EXPECT_TRUE(pxnic0.named.empty());
    }
  }
}

// On demand: unknown, unreadable and repeated targets, counters that are
// no numbers, over-long counter lines, and a target the pull has refused.
TEST_F(HostNodeTest, OnDemandInterfaceStatistics) {
  // With its label, the run of 130 digits exceeds the 128-byte line limit, so reading hxk1 ends
  // there: "tx discards" before it is kept, "rx bytes" after it is lost. The pxnic1 output has no
  // label to take a counter from.
  root_.Record({
      {"sysprobe -e get /net/pNics/pxnic0/stats",
       {"h1\nh2\n   Rx Packets:1234\n   Rx Bytes\n   Tx Packets: 12 pkts\n   Tx Bytes:x\n   Rx Errors:9\n"
        "   Rx Errors:10\n"}},
      {"sysprobe -e get /net/pNics/pxnic1/stats", {"h1\nh2\nnothing labelled\n", 1}},
      {"sysprobe -e get /net/tcpip/instances/vmotion/vNics/hxk1/stats",
       {"head\n   tx discards:7\n   rx pkts:" + std::string(130, '1') + "\n   rx bytes:5\n"}},
  });
  QevHostNodeStatusVertical vertical("HostNodeStatusVertical");
  auto target = [](const char* id) {
    return std::make_shared<TargetContext>(
        TargetContext{id, TargetMetaData(QevHostNodeStatusVertical::kTargetType, "", "")});
  };
  // pxnic0 stands at both ends, so its second turn meets counters that are already stored.
  const TargetContextList targets = {target("pxnic0"), target("pxnic1"), target("eth0"), target("hxk1"),
                                     target("hxk9"), target("pxnic0")};
  auto factory = std::make_shared<ProtoStoreFactoryImpl>();
  LogCapture log(OZN_INFO);
  vertical.GetOnDemandHostNodeInterfaceStatistics(targets, factory);
  const std::string text = log.Stop();
  const auto got = Collected(*factory);
  // "12 pkts" reads as 12, since extraction skips the blank and stops at the text. The label "Rx
  // Errors" comes twice and the later 10 replaces 9. The two byte counters fail conversion and are
  // absent.
  EXPECT_EQ(got.at("pxnic0").named, (std::map<std::string, int64_t>{{"rx_packets", 1234}, {"tx_packets", 12},
                                                                      {"rx_errors", 10}}));
  EXPECT_EQ(got.at("hxk1").named, (std::map<std::string, int64_t>{{"tx_dropped", 7}}));
  // Three different causes end in the same target error: a tool output without counters, a name
  // that is no interface of this host, and a host-kernel name that has no netstack.
  for (const char* failed : {"pxnic1", "eth0", "hxk9"}) {
    SCOPED_TRACE(failed);
    EXPECT_EQ(got.at(failed).errors, std::set<int32_t>{QevHostNodeStatusVertical::kNoStatsError});
    EXPECT_NE(text.find(std::string("Unable to set stats for intf: ") + failed), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Unable to find netstack for intf hxk9"), std::string::npos);
  EXPECT_NE(text.find("Could not get hxkstats with line    rx pkts:111"), std::string::npos);
  // "Rx Bytes" without a colon fails conversion; "x" too.
  EXPECT_NE(text.find("[QevHostNodeStatusVertical][Add_stat] Failed to add stat rx_bytes"), std::string::npos);
  EXPECT_NE(text.find("[QevHostNodeStatusVertical][Add_stat] Failed to add stat tx_bytes"), std::string::npos);
  // The repeated target: every counter refused as already present.
  EXPECT_EQ(ozn::testing::CountOf(text, "errorCode=\"MPA12004\""), 3u) << text;

  // A target type the pull has marked for error gives no named store: the
  // interface is skipped with a line, nothing is dereferenced.
  vertical.mpMajorVersion = 2;
  vertical.mpMinorVersion = 3;
  auto marked = std::make_shared<ProtoStoreFactoryImpl>();
  // The concrete store is needed to mark the target type by hand. The mark carries the same three
  // metadata values as target() uses, and must be set before the pull.
  auto errors = std::dynamic_pointer_cast<ErrorStoreImpl>(marked->GetErrorStore());
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->AddTargetTypeError(QevHostNodeStatusVertical::kTargetType, "", "", -5002), 0);
  LogCapture skipped(OZN_INFO);
  vertical.GetOnDemandHostNodeInterfaceStatistics(TargetContextList{target("pxnic0")}, marked);
  EXPECT_NE(skipped.Stop().find("No statistics store for intf pxnic0, skipped"), std::string::npos);
}

// Neither poll type gives counters: each leaves its own log line and an untouched factory. The
// value 7 is cast to the enum to reach the branch for unknown types.
TEST_F(HostNodeTest, SummationAndUnknownPollsRecordNothing) {
  QevHostNodeStatusVertical vertical("HostNodeStatusVertical");
  for (const auto& [type, line] : {std::pair{POLL_STAT_SUMMATION, "PULL request for SUMMATION StatType"},
                                   std::pair{PollStatType(7), "Got Pull Request for unknown PollStatType"}}) {
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    LogCapture log(OZN_INFO);
    vertical.GetHostNodeInterfaceStatistics(type, factory);
    EXPECT_NE(log.Stop().find(line), std::string::npos);
    EXPECT_TRUE(Collected(*factory).empty());
  }
}

}  // namespace
}  // namespace ozn::exporter
