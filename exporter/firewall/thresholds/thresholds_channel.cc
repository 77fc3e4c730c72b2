// The stand-ins for the exporter's device channel and command runner.
#include <fcntl.h>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "fw_thresholds/lumo_thresholds.h"
#include "hxkuser/hxku.h"

namespace ozn::exporter {

LumoDeviceChannel::~LumoDeviceChannel() {
  // Zero is a valid descriptor, so only a negative value means not open.
  if (fd_ >= 0) hxku_close(fd_);
}

bool LumoDeviceChannel::Open() {
  fd_ = hxku_open(path_.c_str(), O_RDWR);
  if (fd_ < 0) {
    AGG_LOG(OZN_WARNING).put("Device open failed: m_fd = %d.\n", fd_);
    // Any negative result is folded into -1, so a failed open leaves the channel marked as closed.
    fd_ = -1;
    return false;
  }
  AGG_LOG(OZN_INFO).put("Device open ok: m_fd = %d.\n", fd_);
  return true;
}

int LumoDeviceChannel::Ioctl(unsigned long request, void* arg) { return hxku_ioctl(fd_, request, arg); }

int LumoDeviceChannel::QueryThresholds(ThresholdQueryData& out) {
  out = ThresholdQueryData{};
  // The record passes the address of out as a 64-bit integer, with its size beside it, so out must
  // stay in place until the ioctl returns.
  ThresholdQueryRecord record{kThresholdQueryCommand, 0, sizeof out, uint64_t(reinterpret_cast<uintptr_t>(&out))};
  return Ioctl(kThresholdQueryCommand, &record) < 0 ? -1 : 0;
}

HeapScriptRunner HostToolHeapScriptRunner() {
  return [](const std::string& path, uint32_t limit, std::chrono::seconds) { return ExecOutput(path.c_str(), limit); };
}

}  // namespace ozn::exporter
