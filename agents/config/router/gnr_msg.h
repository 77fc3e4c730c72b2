// The router module's channel ("hxklink.path" of the "gnrb" entry): how
// messages and the records inside them are framed, the small fixed
// messages, and the batch that packs records into UPDATE messages.
//
// A message and a record both start with the same header, big-endian:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |             type              |   length (header included)    |
// +-------------------------------+-------------------------------+
// Records of UPDATE, QUERY and FLUSH messages follow each other from
// offset 4, without padding. Every buffer comes from XMalloc, zero-filled,
// of its exact length; a message handed to the link is the link's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace CfgAgent {

enum GnrMsgType : uint16_t {
  GNR_MSG_INIT = 1,
  GNR_MSG_CONFIGURE = 2,
  GNR_MSG_LINK_CHANGE = 3,
  GNR_MSG_UPDATE = 4,
  GNR_MSG_QUERY = 5,
  GNR_MSG_FLUSH = 6,
  GNR_MSG_ERROR = 7,
  GNR_MSG_INSTANCE_LIST = 8,
  GNR_MSG_FULL_SYNC_MARKER = 11,
  GNR_MSG_FULL_SYNC_END = 12,
};

enum GnrRecordType : uint16_t {
  GNR_REC_INSTANCE_REPORT = 3,
  GNR_REC_LIF_UPDATE = 4,
  GNR_REC_ROUTE_UPDATE = 5,
  GNR_REC_GENERIC_FLUSH = 6,
  GNR_REC_GENERIC_QUERY = 7,
  GNR_REC_CONNECTION_UPDATE = 15,
  GNR_REC_TUNABLE_UPDATE = 18,
  GNR_REC_ROUTE_NH_UPDATE = 20,
  GNR_REC_ARP_TABLE_UPDATE = 25,
  GNR_REC_GLOBAL_UPDATE = 26,
  GNR_REC_DAD_STATUS_UPDATE = 27,
  GNR_REC_DAD_STATUS_REPORT = 28,
  GNR_REC_MULTICAST_UPDATE = 29,
  GNR_REC_PREFIX_LIST_UPDATE = 30,
};

constexpr uint16_t GNR_HEADER_LEN = 4;
// The largest UPDATE message a batch builds from records that fit it.
constexpr uint16_t GNR_MAX_UPDATE_LEN = 4095;
// A router id in a module request that means every router.
constexpr uint32_t GNR_ALL_ROUTERS = 0xffffffffu;

// What a GENERIC FLUSH asks for.
enum GnrFlushCommand : uint8_t { GNR_FLUSH_ROUTES = 1, GNR_FLUSH_LIFS = 2 };
constexpr uint8_t GNR_FLUSH_SOFT = 1;
// FULL SYNC MARKER phases around the instances' full synchronisation.
enum GnrFullSyncPhase : uint8_t { GNR_FULL_SYNC_START = 0, GNR_FULL_SYNC_DONE = 1 };

struct __attribute__((packed)) GnrTlvHeader {
  uint16_t type;
  uint16_t length;
};
static_assert(sizeof(GnrTlvHeader) == GNR_HEADER_LEN);

// GENERIC FLUSH record (10 bytes):
// +-------------------------------+-------------------------------+
// |           type 6              |          length 10            |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +---------------+---------------+-------------------------------+
// |    command    |  flush type   |
// +---------------+---------------+
struct __attribute__((packed)) GnrGenericFlushRecord {
  GnrTlvHeader header;
  uint32_t gnrId;
  uint8_t command;
  uint8_t flushType;
};
static_assert(sizeof(GnrGenericFlushRecord) == 10);

// FULL SYNC MARKER message (5 bytes): header, u8 phase.
struct __attribute__((packed)) GnrFullSyncMarkerMsg {
  GnrTlvHeader header;
  uint8_t phase;
};
static_assert(sizeof(GnrFullSyncMarkerMsg) == 5);

// LIF UPDATE record head (12 bytes; the entries follow):
// +-------------------------------+-------------------------------+
// |           type 4              |            length             |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +---------------+---------------+-------------------------------+
// |  added count  | removed count |           reserved            |
// +---------------+---------------+-------------------------------+
struct __attribute__((packed)) GnrLifUpdateHead {
  GnrTlvHeader header;
  uint32_t gnrId;
  uint8_t added;
  uint8_t removed;
  uint16_t reserved;
};
static_assert(sizeof(GnrLifUpdateHead) == 12);

// ROUTE UPDATE record head (12 bytes; the entries follow):
// +-------------------------------+-------------------------------+
// |           type 5              |            length             |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +-------------------------------+-------------------------------+
// |         removed count         |          added count          |
// +-------------------------------+-------------------------------+
struct __attribute__((packed)) GnrRouteUpdateHead {
  GnrTlvHeader header;
  uint32_t gnrId;
  uint16_t removed;
  uint16_t added;
};
static_assert(sizeof(GnrRouteUpdateHead) == 12);

// The header fields of a message or record.
uint16_t GetTlvType(const uint8_t* tlv);
uint16_t GetTlvLength(const uint8_t* tlv);
void SetTlvLength(uint8_t* tlv, uint16_t length);
// The record right after `record` inside `message`, or null when that
// position is not below the message's end (by its length field).
const uint8_t* NextTlv(const uint8_t* message, const uint8_t* record);

// A zero-filled buffer of `length` bytes whose header holds type and length.
uint8_t* NewTlv(uint16_t type, uint16_t length);

uint8_t* BuildGenericFlush(uint32_t gnrId, uint8_t command);
uint8_t* BuildFullSyncMarker(uint8_t phase);
uint8_t* BuildEmptyLifUpdate(uint32_t gnrId);
uint8_t* BuildEmptyRouteUpdate(uint32_t gnrId);
uint8_t* BuildFullSyncEnd();

// The records of one UPDATE message in the making, in append order, and
// the sum of their lengths. It owns them until they are flushed; what is
// left when it goes is freed.
struct RecordBatch {
  std::list<uint8_t*> records;
  uint16_t totalLength = 0;

  RecordBatch() = default;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  ~RecordBatch() { Clear(); }
  void Clear();
};

// One UPDATE message of the batch's records; the batch is left empty.
uint8_t* BuildUpdateFromBatch(RecordBatch& batch);

}  // namespace CfgAgent
