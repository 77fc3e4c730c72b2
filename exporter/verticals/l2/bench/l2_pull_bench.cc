// A summation pull of 1,024 logical ports (64 port-control batches, a
// MAC-learning request per port) against a bare loop of the same requests
// with the same named counters encoded; and the MAC tables of 256 ports
// (4,097 entries each) against a bare loop of the same switch requests.
// The devices are served in this process with the modules' records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "common/logging/logger.h"
#include "common/testing/temp_dir.h"
#include "exporter/aggsvc/stores/proto_store.h"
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

constexpr int kPorts = 1024;
constexpr int kTablePorts = 256;
const std::string kSwitchId = "50 2b 1c 9d 3a 4e 77 f0-11 22 33 44 55 66 77 88";

std::string PortId(int n) { return UuidText(0x9a1c000000000000ULL, uint64_t(n)); }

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
  VurSessionTable GetVurSessions() const override { return {{ControllerId{2}, {1, true, true}}}; }
};

struct Bed {
  Bed() : root("l2-bench") {
    setenv("HXK_ROOT", root.path().c_str(), 1);
    modules = std::make_unique<testing::Modules>();
    std::vector<PortMacEntry> macs(kMaxMacEntries);
    for (uint32_t i = 0; i < kMaxMacEntries; ++i)
      macs[i] = {{0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, 2, {}};
    vertical = std::make_shared<L2Exporter>(nullptr, std::make_shared<Connected>(), std::make_unique<Listing>(kPorts));
    for (int i = 1; i <= kPorts; ++i) {
      modules->AddPort(PortId(i), i, i <= kTablePorts ? macs : std::vector<PortMacEntry>{});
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
      vertical->MonitorCallback(update);
    }
    vertical->mpMajorVersion = 2;
    vertical->mpMinorVersion = 3;
  }
  ozn::testing::TempDir root;
  std::unique_ptr<testing::Modules> modules;
  std::shared_ptr<L2Exporter> vertical;
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

void BM_SummationPull(benchmark::State& state) {
  Bed& bed = TheBed();
  for (auto _ : state) {
    auto factory = std::make_shared<ProtoStoreFactoryImpl>();
    bed.vertical->UpdatePollStatistics(POLL_STAT_SUMMATION, factory);
    messaging::StatsResponseMsg out;
    factory->EncodeResponse(&out);
    benchmark::DoNotOptimize(out.ByteSizeLong());
  }
}

// The same requests and counters without the vertical.
void BM_BareRequests(benchmark::State& state) {
  TheBed();
  std::vector<PortStatsRecord> records(kBatch);
  for (auto _ : state) {
    messaging::StatsResponseMsg out;
    auto* type = out.add_target_type_stats();
    type->set_target_type("LogicalPort");
    const int kcp = hxku_open(kPortControlDevice, O_RDWR);
    const int vs = hxku_open(kSwitchDevice, O_RDONLY);
    for (int first = 1; first <= kPorts; first += int(kBatch)) {
      for (uint32_t k = 0; k < kBatch; ++k) {
        records[k] = PortStatsRecord{};
        std::snprintf(records[k].zvpId, kPortIdLen, "%s", PortId(first + int(k)).c_str());
      }
      PortControlArg arg{kBatch, uint32_t(kBatch * sizeof(PortStatsRecord)),
                         reinterpret_cast<uintptr_t>(records.data())};
      hxku_ioctl(kcp, kCmdPortStats, &arg);
      for (uint32_t k = 0; k < kBatch; ++k) {
        SwitchPortRequest request{};
        std::snprintf(request.portId, kPortIdLen, "%s", records[k].zvpId);
        MacLearningStatsReply reply{};
        SwitchIoctlArg sarg{sizeof request, sizeof reply, reinterpret_cast<uintptr_t>(&request),
                            reinterpret_cast<uintptr_t>(&reply)};
        hxku_ioctl(vs, kCmdMacLearningStats, &sarg);
        auto* target = type->add_target_stats();
        target->mutable_target_id()->set_sid(records[k].zvpId);
        for (unsigned w = 0; w < 13; ++w) {
          auto* c = target->add_stats();
          c->set_counter("counter");
          c->set_value(double(PortControlWord(records[k], w % 16)));
        }
      }
    }
    hxku_close(kcp);
    hxku_close(vs);
    benchmark::DoNotOptimize(out.ByteSizeLong());
  }
}

void BM_MacTables(benchmark::State& state) {
  Bed& bed = TheBed();
  PullTargetList targets;
  for (int i = 1; i <= kTablePorts; ++i) targets.push_back(std::make_shared<PullTarget>(PortId(i)));
  for (auto _ : state) {
    std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>> out;
    bed.vertical->UpdateLogicalPortMacTable(targets, out);
    benchmark::DoNotOptimize(out.size());
  }
}

void BM_BareMacTables(benchmark::State& state) {
  TheBed();
  auto reply = std::make_unique<PortMacTableReply>();
  for (auto _ : state) {
    const int vs = hxku_open(kSwitchDevice, O_RDONLY);
    uint64_t seen = 0;
    for (int i = 1; i <= kTablePorts; ++i) {
      SwitchPortRequest request{};
      std::snprintf(request.portId, kPortIdLen, "%s", PortId(i).c_str());
      SwitchIoctlArg arg{sizeof request, sizeof *reply, reinterpret_cast<uintptr_t>(&request),
                         reinterpret_cast<uintptr_t>(reply.get())};
      hxku_ioctl(vs, kCmdPortMacTable, &arg);
      seen += reply->count;
    }
    hxku_close(vs);
    benchmark::DoNotOptimize(seen);
  }
}

BENCHMARK(BM_SummationPull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRequests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMacTables)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ozn::exporter

int main(int argc, char** argv) {
  ozn::Logger::logLevel.store(ozn::OZN_WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
