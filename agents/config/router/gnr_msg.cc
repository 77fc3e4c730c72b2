#include "agents/config/router/gnr_msg.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

namespace {

const GnrTlvHeader* HeaderOf(const uint8_t* tlv) { return reinterpret_cast<const GnrTlvHeader*>(tlv); }

template <class T>
T* NewRecord(uint16_t type) {
  return reinterpret_cast<T*>(NewTlv(type, sizeof(T)));
}

}  // namespace

uint16_t GetTlvType(const uint8_t* tlv) { return ntohs(HeaderOf(tlv)->type); }

uint16_t GetTlvLength(const uint8_t* tlv) { return ntohs(HeaderOf(tlv)->length); }

void SetTlvLength(uint8_t* tlv, uint16_t length) { reinterpret_cast<GnrTlvHeader*>(tlv)->length = htons(length); }

const uint8_t* NextTlv(const uint8_t* message, const uint8_t* record) {
  const uint8_t* next = record + GetTlvLength(record);
  return next < message + GetTlvLength(message) ? next : nullptr;
}

uint8_t* NewTlv(uint16_t type, uint16_t length) {
  auto* tlv = static_cast<uint8_t*>(XMalloc(length));
  std::memset(tlv, 0, length);
  auto* header = reinterpret_cast<GnrTlvHeader*>(tlv);
  header->type = htons(type);
  header->length = htons(length);
  return tlv;
}

uint8_t* BuildGenericFlush(uint32_t gnrId, uint8_t command) {
  constexpr uint16_t length = GNR_HEADER_LEN + sizeof(GnrGenericFlushRecord);
  uint8_t* msg = NewTlv(GNR_MSG_FLUSH, length);
  auto* record = reinterpret_cast<GnrGenericFlushRecord*>(msg + GNR_HEADER_LEN);
  record->header = {htons(GNR_REC_GENERIC_FLUSH), htons(sizeof(GnrGenericFlushRecord))};
  record->gnrId = htonl(gnrId);
  record->command = command;
  record->flushType = GNR_FLUSH_SOFT;
  return msg;
}

uint8_t* BuildFullSyncMarker(uint8_t phase) {
  auto* msg = NewRecord<GnrFullSyncMarkerMsg>(GNR_MSG_FULL_SYNC_MARKER);
  msg->phase = phase;
  return reinterpret_cast<uint8_t*>(msg);
}

uint8_t* BuildEmptyLifUpdate(uint32_t gnrId) {
  constexpr uint16_t length = GNR_HEADER_LEN + sizeof(GnrLifUpdateHead);
  uint8_t* msg = NewTlv(GNR_MSG_UPDATE, length);
  auto* record = reinterpret_cast<GnrLifUpdateHead*>(msg + GNR_HEADER_LEN);
  record->header = {htons(GNR_REC_LIF_UPDATE), htons(sizeof(GnrLifUpdateHead))};
  record->gnrId = htonl(gnrId);
  return msg;
}

uint8_t* BuildEmptyRouteUpdate(uint32_t gnrId) {
  constexpr uint16_t length = GNR_HEADER_LEN + sizeof(GnrRouteUpdateHead);
  uint8_t* msg = NewTlv(GNR_MSG_UPDATE, length);
  auto* record = reinterpret_cast<GnrRouteUpdateHead*>(msg + GNR_HEADER_LEN);
  record->header = {htons(GNR_REC_ROUTE_UPDATE), htons(sizeof(GnrRouteUpdateHead))};
  record->gnrId = htonl(gnrId);
  return msg;
}

uint8_t* BuildFullSyncEnd() { return NewTlv(GNR_MSG_FULL_SYNC_END, GNR_HEADER_LEN); }

void RecordBatch::Clear() {
  for (uint8_t* record : records) std::free(record);
  records.clear();
  totalLength = 0;
}

uint8_t* BuildUpdateFromBatch(RecordBatch& batch) {
  // The sum is 16-bit like the header's length field: a batch of one
  // oversized record is the only way to reach its limit.
  const auto length = static_cast<uint16_t>(batch.totalLength + GNR_HEADER_LEN);
  uint8_t* msg = NewTlv(GNR_MSG_UPDATE, length);
  size_t offset = GNR_HEADER_LEN;
  for (uint8_t* record : batch.records) {
    const uint16_t recordLength = GetTlvLength(record);
    std::memcpy(msg + offset, record, recordLength);
    offset += recordLength;
  }
  batch.Clear();
  return msg;
}

}  // namespace CfgAgent
