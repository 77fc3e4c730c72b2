// A summation pull of 1,024 logical ports (64 port-control batches, a
// switch security batch beside each, a MAC-learning request per port)
// against a bare loop of the same requests with the same named counters
// encoded, on two roads in one run: the devices served in this process
// with the modules' records, and the port-control, switch and switch
// security modules themselves in an hxkhost program (across processes).
// Beside them the MAC tables of 256 ports (4,097 entries each) against a
// bare loop of the same switch requests, on the devices served here: the
// switch in hxkhost learns its addresses only from frames.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/testing/temp_dir.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/verticals/l2/bench/l2_host_bed.h"
#include "exporter/verticals/l2/bench/l2_swsec_served.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/l2/tests/port_modules.h"
#include "hxkuser/hxku.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter {
namespace {

using namespace l2;
namespace v = talvor::ozn::velkdb;
namespace messaging = talvor::ozn::agg_service::messaging;

// A multiple of kBatch: the bare loop steps by kBatch and fills a whole batch each time, so any
// other count would ask for ports past the last one.
constexpr int kPorts = 1024;
constexpr int kTablePorts = 256;
// Together 10 + 10 + 3 = 23 counters a port. AnswerFault demands exactly that many, so a counter
// added to or dropped from the vertical's pull must be matched here, or its rows are skipped with
// an error.
constexpr unsigned kPortControlCounters = 10, kSwSecCounters = 10, kMacLearningCounters = 3;
// The listing, the host's switch and the requests made here all use this one text, so that a port
// is looked up on the switch it was put on.
const std::string kSwitchId = "50 2b 1c 9d 3a 4e 77 f0-11 22 33 44 55 66 77 88";

// Ports count from 1. The left half is the constant Bed puts in each port's configuration and the
// right half is n, so the text and the configured id name the same port.
std::string PortId(int n) { return UuidText(0x9a1c000000000000ULL, uint64_t(n)); }

// Stands in for the command line with a heading and one "up" row per port. The text is built once
// and returned whatever the command, so a pull is not timed running a real one.
class Listing : public LogicalExporterUtil {
 public:
  explicit Listing(int ports) {
    text_ = "Logical port Status Switch\n";
    for (int i = 1; i <= ports; ++i) text_ += PortId(i) + " up " + kSwitchId + "\n";
  }
  bool RunCliCommand(const std::vector<std::string>&, size_t, std::string& reply) override {
    reply = text_;
    return true;
  }

 private:
  std::string text_;
};

class Connected : public VurSessionSource {
 public:
  // One session, connected and master, whose id has 2 as its first byte and zeros in the other
  // fifteen.
  VurSessionTable GetVurSessions() const override { return {{ControllerId{2}, {1, true, true}}}; }
};

enum class Road { kInProcess, kAcross };

// One vertical of 1,024 ports, and the devices it reaches: served here
// while in-process rows run (a device this process serves hides the
// host's of the same name), the host's otherwise.
class Bed {
 public:
  Bed() : root_("l2-bench") {
    macs_.resize(kMaxMacEntries);
    // The index fills the low three bytes, so no two entries share an address: entry 4,096 is
    // 02:00:00:00:10:00.
    for (uint32_t i = 0; i < kMaxMacEntries; ++i)
      macs_[i] = {{0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, 2, {}};
    vertical_ = std::make_shared<L2Exporter>(nullptr, std::make_shared<Connected>(), std::make_unique<Listing>(kPorts));
    // Ports reach the vertical as configuration updates, each a SET with a VIF attachment, through
    // its monitor callback. This happens once, so the rows of both roads pull the same ports.
    for (int i = 1; i <= kPorts; ++i) {
      v::LogSwitchPortConfigMsg port;
      port.mutable_id()->set_left(0x9a1c000000000000ULL);
      port.mutable_id()->set_right(uint64_t(i));
      port.mutable_attachment()->mutable_vif_attachment();
      v::LogSwitchPortConfigOpMsg op;
      op.mutable_self()->set_op(v::OpMsg::SET);
      v::MonitorUpdateMsg update;
      update.set_object_type(v::LOG_SWITCH_PORT_CONFIG);
      update.set_op_msg(op.SerializeAsString());
      update.set_value(port.SerializeAsString());
      vertical_->MonitorCallback(update);
    }
    vertical_->mpMajorVersion = 2;
    vertical_->mpMinorVersion = 3;
  }

  // False with the reason when the road cannot be served.
  bool Use(Road road, std::string* why) {
    if (road == Road::kInProcess) {
      // Set before the modules are made, so that they are served, and later opened, under this
      // bed's own directory rather than the host's.
      setenv("HXK_ROOT", root_.path().c_str(), 1);
      // The benchmark library may call a row several times to settle its iteration count, so
      // modules already served are kept. They are made again only after a row across processes has
      // dropped them.
      if (modules_ == nullptr) {
        modules_ = std::make_unique<testing::Modules>();
        // Just the first kTablePorts ports carry a full MAC table; the others are added with an
        // empty one.
        for (int i = 1; i <= kPorts; ++i) modules_->AddPort(PortId(i), i, i <= kTablePorts ? macs_ : NoMacs());
        swSec_ = std::make_unique<bench::ServedSwitchSecurity>();
      }
      *why = "the devices could not be served here";
      return modules_->registered() && swSec_->registered();
    }
    // Must come before the host is asked anything, since a device still served here would answer
    // in its place and the row would time the wrong road.
    modules_.reset();
    swSec_.reset();
    // Started at the first row that needs it and kept afterwards. A host that did not come up is
    // kept too, so later rows give the same reason without starting another.
    if (host_ == nullptr) host_ = std::make_unique<bench::L2HostBed>(kPorts, kSwitchId, PortId);
    setenv("HXK_ROOT", host_->root().c_str(), 1);
    *why = host_->why();
    // The ports are asked for only if the host is up, and a failed check replaces the reason with
    // its own.
    return host_->ready() && HostKnowsPorts(why);
  }
  L2Exporter& vertical() { return *vertical_; }

 private:
  // A pull whose ports the modules do not know would time their error
  // answers, not their counters.
  static bool HostKnowsPorts(std::string* why) {
    // One batch is tried at port control, then at switch security, and its first port at the
    // switch. That samples each device without asking for all 1,024 ports.
    std::vector<PortStatsRecord> records(kBatch);
    for (uint32_t k = 0; k < kBatch; ++k) {
      std::snprintf(records[k].zvpId, kPortIdLen, "%s", PortId(int(k) + 1).c_str());
      std::snprintf(records[k].marrowId, kSwitchIdLen, "%s", kSwitchId.c_str());
    }
    // The records travel by address and are answered in place, so the vector must stay put and
    // alive until the request returns.
    PortControlArg arg{kBatch, uint32_t(kBatch * sizeof(PortStatsRecord)), reinterpret_cast<uintptr_t>(records.data())};
    const int kcp = hxku_open(kPortControlDevice, O_RDWR);
    const bool asked = kcp >= 0 && hxku_ioctl(kcp, kCmdPortStats, &arg) == 0;
    if (kcp >= 0) hxku_close(kcp);
    // When the request itself failed the statuses mean nothing, so the loop is passed over and the
    // failure is reported below.
    for (uint32_t k = 0; asked && k < kBatch; ++k) {
      if (records[k].status != 0) {
        *why = "port control does not know " + std::string(records[k].zvpId);
        return false;
      }
    }
    const char* failed = "";
    // If port control did not answer, switch security is not asked and the reason ends after its
    // colon. Otherwise the same records go on with their ids, and their status is read again for
    // the second answer.
    if (!asked || GetSwSecExportStats(records.data(), kBatch, &failed) != 0) {
      *why = std::string("the host's port control or switch security did not answer: ") + failed;
      return false;
    }
    for (uint32_t k = 0; k < kBatch; ++k) {
      if (records[k].status != 0) {
        *why = "switch security does not know " + std::string(records[k].zvpId);
        return false;
      }
    }
    SwitchPortRequest request{};
    std::snprintf(request.switchId, kSwitchIdLen, "%s", kSwitchId.c_str());
    std::snprintf(request.portId, kPortIdLen, "%s", PortId(1).c_str());
    MacLearningStatsReply reply{};
    SwitchIoctlArg sarg{sizeof request, sizeof reply, reinterpret_cast<uintptr_t>(&request),
                        reinterpret_cast<uintptr_t>(&reply)};
    const int vs = hxku_open(kSwitchDevice, O_RDONLY);
    const bool learned = vs >= 0 && hxku_ioctl(vs, kCmdMacLearningStats, &sarg) == 0;
    if (vs >= 0) hxku_close(vs);
    if (!learned) *why = "the switch does not answer MAC-learning requests for " + PortId(1);
    return learned;
  }
  static std::vector<PortMacEntry> NoMacs() { return {}; }

  ozn::testing::TempDir root_;
  std::vector<PortMacEntry> macs_;
  std::shared_ptr<L2Exporter> vertical_;
  std::unique_ptr<testing::Modules> modules_;
  std::unique_ptr<bench::ServedSwitchSecurity> swSec_;
  std::unique_ptr<bench::L2HostBed> host_;
};

Bed& TheBed() {
  // Built when the first row asks for it and shared by the rest, so setting up the ports falls
  // outside the timed loops.
  static Bed bed;
  return bed;
}

bool Serve(benchmark::State& state, Road road) {
  std::string why;
  // SkipWithError does not leave the row by itself, so callers must return on false before they
  // start their loop.
  if (TheBed().Use(road, &why)) return true;
  state.SkipWithError(why.c_str());
  return false;
}

// Empty when every port came back with all its counters; a row timed on
// error answers would say nothing of the pull.
std::string AnswerFault(const messaging::StatsResponseMsg& out) {
  constexpr int kCounters = int(kPortControlCounters + kSwSecCounters + kMacLearningCounters);
  int ports = 0;
  for (const auto& type : out.target_type_stats()) {
    for (const auto& target : type.target_stats()) {
      if (target.stats_size() != kCounters || target.error_code_size() != 0)
        return target.target_id().sid() + " came back with " + std::to_string(target.stats_size()) + " counters";
      // Counting the ports catches those missing altogether, which the check on each target cannot
      // see. A response left empty fails here too, with 0 ports of 1,024.
      ++ports;
    }
  }
  if (ports != kPorts) return std::to_string(ports) + " ports came back of " + std::to_string(kPorts);
  return {};
}

void SummationPull(benchmark::State& state, Road road) {
  if (!Serve(state, road)) return;
  L2Exporter& vertical = TheBed().vertical();
  messaging::StatsResponseMsg last;
  for (auto _ : state) {
    // A new store for each pull, so one response does not carry counters from the pull before.
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    vertical.UpdatePollStatistics(POLL_STAT_SUMMATION, factory);
    messaging::StatsResponseMsg out;
    factory->EncodeResponse(&out);
    benchmark::DoNotOptimize(out.ByteSizeLong());
    // Keeps the newest response for the check after the loop without copying it. The one before it
    // is freed with `out`, inside the timed loop, as in the bare row.
    last.Swap(&out);
  }
  if (const std::string fault = AnswerFault(last); !fault.empty()) state.SkipWithError(fault.c_str());
}

void AddCounters(messaging::TargetStatsMsg* target, const PortStatsRecord& r, unsigned n) {
  for (unsigned w = 0; w < n; ++w) {
    auto* c = target->add_stats();
    c->set_counter("counter");
    // The values are filler: words of the port-control record serve for all three groups, as only
    // the number of counters is checked. With at most 10 asked for, the index does not wrap.
    c->set_value(double(PortControlWord(r, w % 16)));
  }
}

// The vertical's requests without the vertical: each batch's port-control
// and switch security records, each port's MAC-learning counters, and as
// many counters encoded as the answers give.
void BareRequests(benchmark::State& state, Road road) {
  if (!Serve(state, road)) return;
  std::vector<PortStatsRecord> records(kBatch);
  std::vector<messaging::TargetStatsMsg*> targets(kBatch);
  messaging::StatsResponseMsg last;
  bool answered = true;
  for (auto _ : state) {
    messaging::StatsResponseMsg out;
    auto* type = out.add_target_type_stats();
    type->set_target_type("LogicalPort");
    // Both devices are opened and closed once an iteration, inside the timing, and serve all the
    // batches between.
    const int kcp = hxku_open(kPortControlDevice, O_RDWR);
    const int vs = hxku_open(kSwitchDevice, O_RDONLY);
    for (int first = 1; first <= kPorts; first += int(kBatch)) {
      for (uint32_t k = 0; k < kBatch; ++k) {
        // The vector is reused, so the last batch's counters and status must be cleared before new
        // ids go in.
        records[k] = PortStatsRecord{};
        std::snprintf(records[k].zvpId, kPortIdLen, "%s", PortId(first + int(k)).c_str());
        std::snprintf(records[k].marrowId, kSwitchIdLen, "%s", kSwitchId.c_str());
      }
      PortControlArg arg{kBatch, uint32_t(kBatch * sizeof(PortStatsRecord)),
                         reinterpret_cast<uintptr_t>(records.data())};
      // A failure is remembered and the loop runs on; the row is marked once timing has ended.
      answered &= hxku_ioctl(kcp, kCmdPortStats, &arg) == 0;
      for (uint32_t k = 0; k < kBatch; ++k) {
        // The pointer stays good while more targets are added, because a repeated message field
        // does not move its elements. All three groups of counters are added through it.
        targets[k] = type->add_target_stats();
        targets[k]->mutable_target_id()->set_sid(records[k].zvpId);
        if (records[k].status == 0) AddCounters(targets[k], records[k], kPortControlCounters);
      }
      const char* why = "";
      if (GetSwSecExportStats(records.data(), kBatch, &why) == 0) {
        for (uint32_t k = 0; k < kBatch; ++k)
          if (records[k].status == 0) AddCounters(targets[k], records[k], kSwSecCounters);
      } else {
        answered = false;
      }
      for (uint32_t k = 0; k < kBatch; ++k) {
        SwitchPortRequest request{};
        std::snprintf(request.switchId, kSwitchIdLen, "%s", records[k].marrowId);
        std::snprintf(request.portId, kPortIdLen, "%s", records[k].zvpId);
        MacLearningStatsReply reply{};
        SwitchIoctlArg sarg{sizeof request, sizeof reply, reinterpret_cast<uintptr_t>(&request),
                            reinterpret_cast<uintptr_t>(&reply)};
        const bool learned = hxku_ioctl(vs, kCmdMacLearningStats, &sarg) == 0;
        answered &= learned;
        // The status is by now the one read after switch security. A port refused there ends with
        // 10 counters instead of 23, which AnswerFault reports.
        if (learned && records[k].status == 0) AddCounters(targets[k], records[k], kMacLearningCounters);
      }
    }
    hxku_close(kcp);
    hxku_close(vs);
    benchmark::DoNotOptimize(out.ByteSizeLong());
    last.Swap(&out);
  }
  // A failed request is named first, since the short counts that follow from it would hide the
  // cause.
  const std::string fault = answered ? AnswerFault(last) : "a device request failed";
  if (!fault.empty()) state.SkipWithError(fault.c_str());
}

void BM_SummationPull(benchmark::State& state) { SummationPull(state, Road::kInProcess); }
void BM_BareRequests(benchmark::State& state) { BareRequests(state, Road::kInProcess); }
void BM_SummationPullAcross(benchmark::State& state) { SummationPull(state, Road::kAcross); }
void BM_BareRequestsAcross(benchmark::State& state) { BareRequests(state, Road::kAcross); }

// Every table asked of with every entry served here: anything short is an
// error answer being timed.
constexpr uint64_t kTableEntries = uint64_t(kTablePorts) * kMaxMacEntries;

void BM_MacTables(benchmark::State& state) {
  if (!Serve(state, Road::kInProcess)) return;
  PullTargetList targets;
  for (int i = 1; i <= kTablePorts; ++i) targets.push_back(std::make_shared<PullTarget>(PortId(i)));
  std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>> last;
  for (auto _ : state) {
    std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>> out;
    TheBed().vertical().UpdateLogicalPortMacTable(targets, out);
    benchmark::DoNotOptimize(out.size());
    last.swap(out);
  }
  uint64_t entries = 0;
  for (const auto& table : last) {
    // One table with an error condemns the row, and its detail becomes the reason shown.
    if (table->has_error()) return state.SkipWithError(table->error().detail().c_str());
    entries += uint64_t(table->mac_table_entries_size());
  }
  // The full total is 256 x 4,097 = 1,048,832 entries; one port short of its table is enough to
  // skip the row.
  if (entries != kTableEntries) state.SkipWithError("the tables came back short");
}

// The vertical's switch requests without the vertical.
void BM_BareMacTables(benchmark::State& state) {
  if (!Serve(state, Road::kInProcess)) return;
  // One reply with room for a whole table, kept on the heap and reused for each port.
  auto reply = std::make_unique<PortMacTableReply>();
  bool answered = true;
  uint64_t seen = 0;
  for (auto _ : state) {
    const int vs = hxku_open(kSwitchDevice, O_RDONLY);
    // Restarted each iteration, so the check after the loop sees the last pass alone, while
    // `answered` covers all of them.
    seen = 0;
    for (int i = 1; i <= kTablePorts; ++i) {
      SwitchPortRequest request{};
      std::snprintf(request.switchId, kSwitchIdLen, "%s", kSwitchId.c_str());
      std::snprintf(request.portId, kPortIdLen, "%s", PortId(i).c_str());
      request.args[kMacTableKindArg] = kMacTableKind;
      SwitchIoctlArg arg{sizeof request, sizeof *reply, reinterpret_cast<uintptr_t>(&request),
                         reinterpret_cast<uintptr_t>(reply.get())};
      // Without this a request that failed would add the previous port's count again.
      reply->count = 0;
      answered &= hxku_ioctl(vs, kCmdPortMacTable, &arg) == 0;
      seen += reply->count;
    }
    hxku_close(vs);
    benchmark::DoNotOptimize(seen);
  }
  if (!answered || seen != kTableEntries) state.SkipWithError("the switch did not serve every table");
}

// Wall time, since across processes the host's share is spent outside
// this one; repeated rows report their fastest and slowest run beside the
// mean and median.
void Row(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// Each pull is followed by its bare loop for comparison. By default rows run in this order, so the
// MAC tables come after the host rows and have the devices served here once more.
BENCHMARK(BM_SummationPull)->Apply(Row);
BENCHMARK(BM_BareRequests)->Apply(Row);
BENCHMARK(BM_SummationPullAcross)->Apply(Row);
BENCHMARK(BM_BareRequestsAcross)->Apply(Row);
BENCHMARK(BM_MacTables)->Apply(Row);
BENCHMARK(BM_BareMacTables)->Apply(Row);

}  // namespace
}  // namespace ozn::exporter

int main(int argc, char** argv) {
  // Raised before any row runs, so that lesser messages are not written inside the timings.
  ozn::Logger::logLevel.store(ozn::OZN_WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
