#include "agents/config/dfw/dfw_lib.h"

#include <mutex>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

constexpr int kLibLogBaseLevel = 4;
constexpr const char* kDeviceOption = "FWIODeviceName";

}  // namespace

std::atomic<DfwLib*> DfwLib::INSTANCE{nullptr};

DfwLib::DfwLib(const std::string& device) {
  DFW_LOG(LEVEL_INFO, "dfw: Register lumofw library logger");
  FW_RegisterLogger(vdfwLogger, kLibLogBaseLevel);
  DFW_LOG(LEVEL_INFO, "dfw: Initializing lumo library");
  const char* options[] = {kDeviceOption, device.c_str()};
  unsigned char reserved = 0;
  FWStatus_t status = FW_Initialize(kBufferSize, &reserved, FW_IO_IOCTL, 2, options, &handle_);
  if (status == FW_STATUS_OK) {
    DFW_LOG(LEVEL_INFO, "dfw: Initialized lumo library");
  } else {
    handle_ = nullptr;
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to initialize lumo library: %1", FW_StatusToString(status))
        .tag("errorCode:DFWERR_INIT_IO_FAILED");
  }
}

DfwLib::~DfwLib() {
  if (handle_ != nullptr) FW_Exit(handle_);
}

fwlibhandle_* DfwLib::getHandle() {
  static std::once_flag once;
  std::call_once(once, [] { INSTANCE.store(new DfwLib()); });
  return INSTANCE.load()->handle();
}

}  // namespace CfgAgent
