// The firewall module's service VM reports on the application's own link,
// written to the store as the VM interface's status.
#include <cstring>

#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/si/si_log.h"
#include "agents/config/si/si_main.h"
#include "agents/config/store/velkdb_client.h"

namespace CfgAgent {

namespace {

constexpr int kHeaderSize = 4;  // u16 type, u16 length, big-endian
constexpr uint16_t kVmFailed = 2;
constexpr uint16_t kVmActive = 3;

}  // namespace

void SIMain::CreateLink() {
  gate_ = std::make_shared<LinkGate>();
  gate_->app = this;
  std::shared_ptr<LinkGate> gate = gate_;
  link.reset(new DataplaneHxklink(
      kLinkName,
      [gate](const unsigned char* message, int length) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->app != nullptr) gate->app->DataplanePktHandler(message, length);
      },
      [gate](DataplaneLink* link, DataplaneLink::LinkStatus status) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->app != nullptr) gate->app->OnLinkStatusChange(link, status);
      },
      DataplaneLink::HealthCheck(), kLinkBufferSize));
}

void SIMain::CloseLink() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->app = nullptr;
  }
  link->Close();
}

void SIMain::DataplanePktHandler(const unsigned char* message, int length) {
  if (message == nullptr || length < kHeaderSize) {
    SI_LOG(LEVEL_ERROR, "%1: short lumo msg of %2 bytes", "DataplanePktHandler", length).tag("errorCode:LCP00703");
    return;
  }
  const uint16_t type = static_cast<uint16_t>(message[0] << 8 | message[1]);
  SI_LOG(LEVEL_INFO, "%1: received a message from kernel type %2, len %3", "DataplanePktHandler", type, length);
  if (type != kVmFailed && type != kVmActive) {
    SI_LOG(LEVEL_ERROR, "%1: unknown lumo msg %2", "DataplanePktHandler", type).tag("errorCode:LCP00901");
    return;
  }
  const char* text = reinterpret_cast<const char*>(message + kHeaderSize);
  const std::string vif(text, strnlen(text, static_cast<size_t>(length - kHeaderSize)));
  if (type == kVmFailed) {
    SI_LOG(LEVEL_INFO, "SIApp: received from kernel for Instance EndPoint with vifID =  %1", vif);
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: received from kernel for Instance EndPoint with vifID  =  %1", vif);
  }
  if (velkdbClient) velkdbClient->WriteSiServiceVmStatus(vif, type == kVmActive);
}

void SIMain::OnLinkStatusChange(DataplaneLink* changed, int status) {
  if (changed != link.get()) return;
  if (status == DataplaneLink::LINK_UP) {
    SI_LOG(LEVEL_INFO, "%1: Received %2 up notification", "OnLinkStatusChange", kLinkName);
  } else if (status == DataplaneLink::LINK_DOWN) {
    SI_LOG(LEVEL_INFO, "%1: Received %2 down notification", "OnLinkStatusChange", kLinkName);
  }
}

}  // namespace CfgAgent
