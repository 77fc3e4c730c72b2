#include "exporter/core/char_dev_reporter.h"

#include <fcntl.h>

#include <cerrno>

#include "exporter/aggsvc/base/agg_log.h"
#include "hxkuser/hxku.h"

namespace ozn::exporter {

namespace {
constexpr const char* kErrDevice = "errorCode:MPA12104";
}  // namespace

bool CharDevReporter::ConnectCharDev() {
  static constexpr const char* kOp = "ConnectCharDev";
  if (fd_ != -1) {
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Already connected to char dev %s\n", kOp, path_.c_str());
    return true;
  }
  fd_ = hxku_open(path_.c_str(), O_RDONLY);
  if (fd_ == -1) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Cannot connect to char dev %s\n", kOp, path_.c_str());
    return false;
  }
  AGG_LOG(OZN_INFO).put("[Heatmap][%s] Connected to char dev %s\n", kOp, path_.c_str());
  return true;
}

bool CharDevReporter::DoIOCTL(uint32_t request, void* argument) {
  if (hxku_ioctl(fd_, request, argument) != -1) return true;
  const int error = errno;
  AGG_LOG(OZN_ERROR)
      .tag(kErrDevice)
      .put("[Heatmap][%s] Cannot ioctl char dev %s with req %u: errno = %u\n", "DoIOCTL", path_.c_str(), request,
           unsigned(error));
  return false;
}

void CharDevReporter::Close() {
  if (fd_ != -1) hxku_close(fd_);
  fd_ = -1;
}

}  // namespace ozn::exporter
