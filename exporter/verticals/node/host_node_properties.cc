// The node-status request: one message of the host's properties, each step
// leaving its fields unset when its tool fails, never stopping the next.
#include <unistd.h>

#include <ctime>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/node/host_tool_lines.h"
#include "exporter/verticals/node/qev_host_node_status_vertical.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {
namespace {

constexpr const char* kLoadCommand = "/sbin/hostadmin system process stats load get";
constexpr const char* kMemTotalCommand = "memtally -r comp-stats -s total";
constexpr const char* kMemFreeCommand = "memtally -r comp-stats -s free";
constexpr const char* kUptimeCommand = "sysprobe -e get /timer/info";
constexpr const char* kRamdiskCommand = "/sbin/hostadmin system mirafs ramdisk list";

}  // namespace

// Fills the counter positions before a pull can run; with an empty map AddStatByIndex would refuse
// every counter.
QevHostNodeStatusVertical::QevHostNodeStatusVertical(std::string name) : HostNodeStatusVertical(std::move(name)) {
  InitInterfaceStatIndexMap();
}

// Builds a fresh message and hands it over even if every step failed, so callers must expect unset
// fields. The targets are not looked at.
void QevHostNodeStatusVertical::GetNodeStatusProperties(const PullTargetList& /*targets*/,
                                                        std::vector<std::shared_ptr<NodeStatusPropertiesMsg>>& out) {
  auto message = std::make_shared<NodeStatusPropertiesMsg>();
  SetCpuCores(message);
  SetLoadAverage(message);
  SetMemInfo(message);
  SetUptime(message);
  SetSystemTime(message);
  SetFileSystemInfo(message);
  SetInterfaceInfo(message);
  out.push_back(std::move(message));
}

void QevHostNodeStatusVertical::SetCpuCores(const Message& message) {
  // A failed read stays -1 and is asked again next time; a 0 stays.
  if (processorCount_ == -1) processorCount_ = int32_t(sysconf(_SC_NPROCESSORS_ONLN));
  // Only a positive count is reported; the failure value -1 would turn into a huge number in the
  // unsigned field.
  if (processorCount_ > 0) message->mutable_overall_status()->set_cpu_cores(uint64_t(processorCount_));
}

void QevHostNodeStatusVertical::SetLoadAverage(const Message& message) {
  // The same size goes to the run and to the parser, because the parser takes an output that fills
  // the buffer as cut.
  const auto output = ExecOutput(kLoadCommand, node::kLoadBufferSize);
  if (!output) return;
  const auto load = node::ParseLoadAverage(*output, node::kLoadBufferSize, kLoadCommand);
  if (!load) return;
  // mutable_overall_status creates the sub-message if it is not there, so it is called only once
  // all three values are known.
  auto* overall = message->mutable_overall_status();
  overall->set_load_average_one(load->one);
  overall->set_load_average_five(load->five);
  overall->set_load_average_fifteen(load->fifteen);
}

int32_t QevHostNodeStatusVertical::GetMemInfo(const char* command) {
  const auto output = ExecOutput(command, node::kMemBufferSize);
  // -1 stands for a failed run and for a failed parse alike; a parsed amount is never negative, so
  // the two cannot be confused.
  return output ? node::ParseMemInfo(*output, node::kMemBufferSize, command) : -1;
}

void QevHostNodeStatusVertical::SetMemInfo(const Message& message) {
  // Both numbers are needed before anything is written, so this step never sets a total without
  // its used amount.
  const int32_t total = GetMemInfo(kMemTotalCommand);
  if (total == -1) return;
  const int32_t free = GetMemInfo(kMemFreeCommand);
  if (free == -1) return;
  auto* overall = message->mutable_overall_status();
  overall->set_mem_total(uint64_t(total));
  // Total and free come from separate runs, so free can come out above the total. The signed
  // 64-bit difference shows that as negative and it becomes 0: 1000 - 1010 gives -10, which as an
  // unsigned number would be huge.
  const int64_t used = int64_t(total) - int64_t(free);
  overall->set_mem_used(used > 0 ? uint64_t(used) : 0);
  overall->set_mem_cache(0);
  overall->set_swap_total(0);
  overall->set_swap_used(0);
}

void QevHostNodeStatusVertical::SetUptime(const Message& message) {
  // A failed run reads as an empty output.
  const std::string output = ExecOutput(kUptimeCommand, node::kUptimeBufferSize).value_or("");
  // The parser finds no label in an empty text and logs that itself, so a failed run needs no
  // check of its own here.
  if (const auto seconds = node::ParseUptime(output, node::kUptimeBufferSize)) {
    message->mutable_overall_status()->set_uptime(*seconds);
  }
}

void QevHostNodeStatusVertical::SetSystemTime(const Message& message) {
  const time_t now = time(nullptr);
  if (now == time_t(-1)) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12002").put("[%s][%s] Could not get system time", node::kVerticalLabel,
                                                     "SetSystemTime");
    return;
  }
  message->mutable_overall_status()->set_system_time(uint64_t(now));
}

void QevHostNodeStatusVertical::SetFileSystemInfo(const Message& message) {
  static constexpr const char* kOp = "SetFileSystemInfo";
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Doing popen() of %s", node::kVerticalLabel, kOp, kRamdiskCommand);
  node::ForEachToolLine(kOp, kRamdiskCommand, 2, [&message](const std::string& line) {
    // A line that does not parse completely is dropped before add_file_systems, so no half-filled
    // entry is left in the message, and the lines after it are still read.
    const auto ramdisk = node::ParseRamdiskLine(line);
    if (!ramdisk) return;
    auto* fs = message->add_file_systems();
    fs->set_device(ramdisk->device);
    fs->set_mount_point(ramdisk->mountPoint);
    fs->set_total(uint64_t(ramdisk->total));
    fs->set_type("ramdisk");
    fs->set_used(uint64_t(ramdisk->used));
  });
}

}  // namespace ozn::exporter
