/*
 * Writes the message that starts a trace and sizes the reports that answer it.
 * BuildTfInjectRequest puts a 44-byte record and the packet bytes into one allocation, turning
 * integers big-endian on the way. TfReportRecordSize gives the least length a report must have
 * before its record may be read, with 0 marking a type that has none, and TfName turns a
 * fixed-width name field into a string.
 */
#include "agents/config/netsvc/traceflow_msg.h"

#include <cstring>

#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

size_t TfReportRecordSize(uint16_t type) {
  switch (type) {
    case TF_MSG_FORWARD:
      return sizeof(TfForwardReport);
    case TF_MSG_DROP:
      return sizeof(TfDropReport);
    case TF_MSG_RECEIVE:
      return sizeof(TfReceiveReport);
    case TF_MSG_DELIVER:
      return sizeof(TfDeliverReport);
    case TF_MSG_LOGICAL_FORWARD:
      return sizeof(TfLogicalForwardReport);
    case TF_MSG_LOGICAL_RECEIVE:
      return sizeof(TfLogicalReceiveReport);
    case TF_MSG_LOGICAL_DROP:
      return sizeof(TfLogicalDropReport);
    case TF_MSG_LOGICAL_REPLICATE:
      return sizeof(TfLogicalReplicateReport);
    case TF_MSG_LOGICAL_RELAY:
      return sizeof(TfLogicalRelayReport);
    default:
      return 0;
  }
}

uint8_t* BuildTfInjectRequest(const uint8_t (&switchUuid)[TF_UUID_LEN], uint64_t portLeft, uint64_t portRight,
                              const std::string& packet) {
  const size_t total = sizeof(TfInjectRequest) + packet.size();
  auto* msg = static_cast<uint8_t*>(XMalloc(total));
  auto* req = reinterpret_cast<TfInjectRequest*>(msg);
  req->hdr.type = htobe16(TF_MSG_INJECT);
  req->hdr.length = htobe16(static_cast<uint16_t>(total));
  req->injectPoint = 0;
  std::memcpy(req->switchUuid, switchUuid, TF_UUID_LEN);
  for (int i = 0; i < 8; ++i) {
    // The shift runs from 56 down to 0, so the most significant byte lands first: a half of
    // 0x0102030405060708 is stored as 01 02 through 08.
    req->portUuid[i] = static_cast<uint8_t>(portLeft >> (56 - 8 * i));
    req->portUuid[8 + i] = static_cast<uint8_t>(portRight >> (56 - 8 * i));
  }
  req->packetLen = htobe32(static_cast<uint32_t>(packet.size()));
  if (!packet.empty()) std::memcpy(msg + sizeof(TfInjectRequest), packet.data(), packet.size());
  return msg;
}

std::string TfName(const char (&name)[TF_NAME_LEN]) {
  // strnlen stops at the field's end, since a full name has no NUL.
  return std::string(name, strnlen(name, TF_NAME_LEN));
}

}  // namespace CfgAgent
