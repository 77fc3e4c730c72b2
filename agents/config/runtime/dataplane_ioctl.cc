#include "agents/config/runtime/dataplane_ioctl.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"
#include "hxkuser/hxku.h"

namespace CfgAgent {

DataplaneIoctl::DataplaneIoctl(const std::string& devicePath, const PacketHandler& packetHandler,
                               const LinkStatusHandler& linkStatusHandler, const HealthCheck& healthCheck,
                               unsigned int bufferSize)
    : DataplaneLink(packetHandler, linkStatusHandler, healthCheck),
      devicePath(devicePath),
      bufferSize(bufferSize),
      txQueue(TX_QUEUE_CAPACITY, true, true) {}

DataplaneIoctl::~DataplaneIoctl() = default;

bool DataplaneIoctl::Start() {
  PostWorkItem(this, &DataplaneIoctl::IoctlTxLoop);
  return true;
}

bool DataplaneIoctl::Send(unsigned char* buffer) {
  if (!txQueue.Put(buffer)) {
    std::free(buffer);
    return false;
  }
  return true;
}

void DataplaneIoctl::Close() {
  running = false;
  txQueue.Close();
}

void DataplaneIoctl::IoctlTxLoop() {
  // Runs until the queue is closed and drained, not while `running`: a link
  // closed before this worker starts still sends what was queued.
  for (;;) {
    unsigned char* buffer = txQueue.Get();
    if (buffer == nullptr) break;  // closed and drained
    CFGAGENT_LOG(LEVEL_TRACE, "Ioctl: get a message from controller");
    int fd = hxku_open(devicePath.c_str(), O_RDWR);
    if (fd < 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "Ioctl can not open %1", devicePath).tag("errorCode:LCP00128");
    } else {
      uint16_t command;
      std::memcpy(&command, buffer, sizeof command);
      int rc = hxku_ioctl(fd, command, buffer + 4);
      if (rc < 0) {
        CFGAGENT_LOG(LEVEL_ERROR, "Ioctl call return with error code %1", rc).tag("errorCode:LCP00129");
      }
      hxku_close(fd);
    }
    std::free(buffer);
  }
}

}  // namespace CfgAgent
