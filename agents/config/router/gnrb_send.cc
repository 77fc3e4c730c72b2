#include "agents/config/router/gnrb_send.h"

#include <cerrno>
#include <cstring>

#include "agents/config/router/bridge_app.h"
#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

uint8_t* BuildGnrbQueuedMsg(int command, const GNRDev_IOCData& record) {
  // The lengths are the caller's: a sum past 32 bits would allocate less
  // than the copies below write.
  const uint64_t total = uint64_t{record.dataInLen} + record.dataOutLen + GNRB_QUEUED_HEADER_LEN;
  if (total > UINT32_MAX) {
    errno = EMSGSIZE;
    return nullptr;
  }
  auto* message = static_cast<uint8_t*>(XMalloc(total));
  GnrbQueuedHeader header{static_cast<uint16_t>(command), static_cast<uint16_t>(total), record};
  uint8_t* input = message + GNRB_QUEUED_HEADER_LEN;
  uint8_t* output = input + record.dataInLen;
  if (record.dataInLen != 0) {
    std::memcpy(input, reinterpret_cast<const void*>(record.dataInPtr), record.dataInLen);
    header.arg.dataInPtr = reinterpret_cast<uint64_t>(input);
  }
  if (record.dataOutLen != 0) {
    std::memcpy(output, reinterpret_cast<const void*>(record.dataOutPtr), record.dataOutLen);
    header.arg.dataOutPtr = reinterpret_cast<uint64_t>(output);
  }
  std::memcpy(message, &header, sizeof header);
  return message;
}

int QueueGnrbRequest(DataplaneLink& link, int command, const GNRDev_IOCData& record) {
  uint8_t* message = BuildGnrbQueuedMsg(command, record);
  if (message == nullptr) return -1;
  return link.Send(message) ? 0 : -1;
}

int GnrbIoctlSend(int command, GNRDev_IOCData* record) {
  boost::intrusive_ptr<DataplaneLink> link = BridgeApp::GetLink();
  if (!link || record == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  return QueueGnrbRequest(*link, command, *record);
}

}  // namespace CfgAgent
