// The port-control channel between the agent and the port-control module.
// Integers are big-endian unless marked; texts are NUL-padded to their
// field width (a text as wide as its field has no NUL).
//
// Message:   0 u16 type   2 u16 total length (header included, <= 65535)
//            then elements {u16 type, u16 length (>= 4, header included),
//            data}; in an Update (type 2) byte 4 is the flags byte (bit 7:
//            more messages of this update follow) and elements start at 5.
//
// Update elements (data after the element header):
//   1 VIF            u8 op, VIF records           (module -> agent)
//   2 port props     u8 op, port records          (agent -> module)
//   3 port list      48-byte port ids
//   4 hxknic props   u8 op, hxknic records
//   5 hxknic list    16-byte names
//   6 GNS props      64-byte GNS id, u8 op, u16 length from the id (67 +
//                    properties), properties
//   7 containers     152-byte entries {CIF id 48, port id 48, VM port id 48,
//                    u16 VLAN, MAC 6}
//   8 container list 48-byte ids
//   9 port containers  48-byte VIF port id, then 48-byte container port ids
//  10 GNS list       64-byte ids
//  11 uplinks        u8 op, 213-byte records {port id 48, switch id 64,
//                    client 20, alias 81}          (module -> agent)
// VIF record:  0 VIF id 48 | 48 port id 48 | 96 switch id 64 | 160 parent VIF
//              id 48 | 208 u8 VIF type | 209 u16 record length | 211 props
//   props: 1 status (u8 1 connect, 2 disconnect), 2 MACs (6 bytes each),
//          3 discovered bindings (34 bytes each:
//          0 u8 IPv4?  1 address 16 (IPv4 in the first 4)  17 MAC 6
//          23 u16 VLAN  25 u8 method  26 u64 timestamp, HOST byte order)
// Port record: 0 port id 48 | 48 u16 record length | 50 props {u16 key,
//              u16 length, value}; hxknic record: 0 name 16 | 16 u16 length
//              | 18 props.
// Notifications (type 3): 1 DP status (u8: 1 out of sync), 2 port property
//   out of sync (48-byte port id), 3 hxknic out of sync (16-byte name),
//   4 port container full sync (48-byte port id, u16 sync type).
// Query (type 4): element 1, DP status query, no data.
// Session control (type 5), 15 bytes: element {1, 11}, u8 control type
//   (1 open, 2 open ack, 3 full sync end, 4 close), u32 session id, u16
//   largest message (meaningful in the open only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace CfgAgent {

// Message types.
constexpr uint16_t KCP_MSG_INIT = 1;
constexpr uint16_t KCP_MSG_UPDATE = 2;
constexpr uint16_t KCP_MSG_NOTIFICATION = 3;
constexpr uint16_t KCP_MSG_QUERY = 4;
constexpr uint16_t KCP_MSG_SESSION_CTRL = 5;

// Update elements.
constexpr uint16_t KCP_UPDATE_VIF = 1;
constexpr uint16_t KCP_UPDATE_PORT_PROP = 2;
constexpr uint16_t KCP_UPDATE_PORT_LIST = 3;
constexpr uint16_t KCP_UPDATE_HXKNIC_PROP = 4;
constexpr uint16_t KCP_UPDATE_HXKNIC_LIST = 5;
constexpr uint16_t KCP_UPDATE_GNS_PROP = 6;
constexpr uint16_t KCP_UPDATE_CONTAINER = 7;
constexpr uint16_t KCP_UPDATE_CONTAINER_LIST = 8;
constexpr uint16_t KCP_UPDATE_PORT_CONTAINER_LIST = 9;
constexpr uint16_t KCP_UPDATE_GNS_LIST = 10;
constexpr uint16_t KCP_UPDATE_UPLINK = 11;

// Operations.
constexpr uint8_t KCP_OP_UPDATE = 1;
constexpr uint8_t KCP_OP_DELETE = 2;
constexpr uint8_t KCP_OP_FULL_SYNC = 3;

// VIF types, properties and status.
constexpr uint8_t KCP_VIF_TYPE_VNIC = 1;
constexpr uint8_t KCP_VIF_TYPE_HXKNIC = 2;
constexpr uint8_t KCP_VIF_TYPE_CONTAINER = 3;
constexpr uint8_t KCP_VIF_TYPE_RUXO_PORT = 4;
constexpr uint8_t KCP_VIF_TYPE_SRIOV = 5;
constexpr uint16_t KCP_VIF_PROP_STATUS = 1;
constexpr uint16_t KCP_VIF_PROP_MAC = 2;
constexpr uint16_t KCP_VIF_PROP_DISC_BINDINGS = 3;
constexpr uint8_t KCP_VIF_CONNECT = 1;
constexpr uint8_t KCP_VIF_DISCONNECT = 2;

// Notifications, query, init.
constexpr uint16_t KCP_NOTIFY_DP_STATUS = 1;
constexpr uint16_t KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC = 2;
constexpr uint16_t KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC = 3;
constexpr uint16_t KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC = 4;
constexpr uint16_t KCP_CONTAINER_SYNC_PORT_PROPS = 1;
constexpr uint16_t KCP_CONTAINER_SYNC_CONTAINER_LIST = 2;
constexpr uint16_t KCP_CONTAINER_SYNC_BOTH = 3;
constexpr uint16_t KCP_QUERY_DP_STATUS = 1;
constexpr uint16_t KCP_INIT_MAX_MSG_LEN = 1;

// Session control.
constexpr uint16_t KCP_SESSION_CTRL_VIF = 1;
constexpr uint8_t KCP_SESSION_OPEN = 1;
constexpr uint8_t KCP_SESSION_OPEN_ACK = 2;
constexpr uint8_t KCP_SESSION_FULL_SYNC_END = 3;
constexpr uint8_t KCP_SESSION_CLOSE = 4;

// Widths and sizes.
constexpr size_t KCP_HEADER_LEN = 4;
constexpr size_t KCP_ID_LEN = 48;  // port, VIF, CIF and uplink port ids
constexpr size_t KCP_SWITCH_ID_LEN = 64;
constexpr size_t KCP_HXKNIC_NAME_LEN = 16;
constexpr size_t KCP_UPLINK_CLIENT_LEN = 20;
constexpr size_t KCP_UPLINK_ALIAS_LEN = 81;
constexpr size_t KCP_VIF_RECORD_HEADER = 211;
constexpr size_t KCP_PORT_RECORD_HEADER = 50;
constexpr size_t KCP_HXKNIC_RECORD_HEADER = 18;
constexpr size_t KCP_CONTAINER_ENTRY = 152;
constexpr size_t KCP_UPLINK_RECORD = 213;
constexpr size_t KCP_DISC_BINDING = 34;
constexpr size_t KCP_SESSION_CTRL_LEN = 15;
constexpr size_t KCP_QUERY_LEN = 8;
constexpr uint8_t KCP_UPDATE_MORE = 0x80;
// The largest message the agent accepts and builds.
constexpr uint16_t KCP_MAX_MSG_LEN = 10240;

// ---- byte access ----------------------------------------------------------------

inline uint16_t KcpGet16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t KcpGet32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void KcpPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void KcpPut32(uint8_t* p, uint32_t v) {
  KcpPut16(p, static_cast<uint16_t>(v >> 16));
  KcpPut16(p + 2, static_cast<uint16_t>(v));
}
// Header {type, length} of a message or element.
inline void KcpPutTlv(uint8_t* p, uint16_t type, uint16_t len) {
  KcpPut16(p, type);
  KcpPut16(p + 2, len);
}
// A fixed-width text field read up to its first NUL.
inline std::string KcpText(const uint8_t* p, size_t width) {
  return std::string(reinterpret_cast<const char*>(p), ::strnlen(reinterpret_cast<const char*>(p), width));
}
// Copies up to `width` characters; with forceNul the last byte stays NUL
// (the text is cut to width - 1). The field must be zero already.
inline void KcpPutText(uint8_t* p, size_t width, const std::string& text, bool forceNul) {
  const size_t room = forceNul ? width - 1 : width;
  std::memcpy(p, text.data(), text.size() < room ? text.size() : room);
}

// ---- reading ----------------------------------------------------------------------
// A received message is the bytes [msg, msg + len); its length is the smaller
// of len and its header's. Lookups give null instead of a position whose
// element (or record) is shorter than its header or runs past its container.

struct KcpMsgView {
  const uint8_t* msg = nullptr;
  size_t len = 0;  // 0 when shorter than a header

  KcpMsgView(const uint8_t* m, size_t n);
  uint16_t type() const { return len >= 4 ? KcpGet16(msg) : 0; }
  const uint8_t* end() const { return msg + len; }
};

// The TLV at p inside [p, end), or null.
const uint8_t* KcpTlvAt(const uint8_t* p, const uint8_t* end);
// The first element of an Update (offset 5; the message must be at least 6
// bytes long) and of the other types (offset 4).
const uint8_t* KcpFirstUpdateElement(const KcpMsgView& m);
const uint8_t* KcpFirstElement(const KcpMsgView& m);
// The element after `elem`, or null.
const uint8_t* KcpNextElement(const KcpMsgView& m, const uint8_t* elem);

// Records inside an element whose data starts after `skip` bytes (the
// operation byte): the first at elem + 4 + skip, the next at record + its
// length. `header` is the record's fixed part, `lenAt` where its u16 length
// sits. A record shorter than its header or past the element is absent.
const uint8_t* KcpFirstRecord(const uint8_t* elem, size_t skip, size_t header, size_t lenAt);
const uint8_t* KcpNextRecord(const uint8_t* elem, const uint8_t* record, size_t header, size_t lenAt);
inline const uint8_t* KcpElementEnd(const uint8_t* elem) { return elem + KcpGet16(elem + 2); }
// Properties of a record: from record + header to record + its length.
const uint8_t* KcpFirstProperty(const uint8_t* record, size_t header, size_t lenAt);
const uint8_t* KcpNextProperty(const uint8_t* record, const uint8_t* prop, size_t lenAt);

// ---- the agent's small messages ---------------------------------------------------

// 15 bytes, control type 1, the id, largest message 10240; from XMalloc.
uint8_t* BuildKcpSessionOpen(uint32_t sessionId);
// 8 bytes: {4, 8}, element {1, 4}; from XMalloc.
uint8_t* BuildKcpDpStatusQuery();

// ---- text dump -----------------------------------------------------------------------

// "KCP Message:\n" and one line per header, element, record and property, at
// most 1023 characters.
std::string KcpMessageText(const uint8_t* msg, size_t len);
// Logs the dump at `level` (1 fatal .. 6 trace) when the agent's level
// admits it; the length is the message's own.
void LogKcpMessage(int level, const uint8_t* msg);
void LogKcpMessage(int level, const uint8_t* msg, size_t len);

}  // namespace CfgAgent
