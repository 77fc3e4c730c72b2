/*
 * Reads, builds and prints the messages of the port-control channel. A KcpMsgView first bounds the
 * message; the First and Next lookups then step through elements, records and properties, each
 * bounded by the level above, and a null ends the walk. The Next lookups read the length of the
 * item they are given without checking it again, so pass them only pointers that a lookup
 * returned. The two builders return heap buffers that the caller owns. The text dump walks
 * messages with the same lookups and appends to a bounded buffer, whose full state ends the loops
 * early.
 */
#include "agents/config/kcp/kcp_msg.h"

#include <cstdarg>
#include <cstdio>

#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/xmalloc.h"

namespace CfgAgent {

// ---- reading ----------------------------------------------------------------------

KcpMsgView::KcpMsgView(const uint8_t* m, size_t n) : msg(m) {
  // Leaves len at 0, and with that both first-element lookups give null.
  if (m == nullptr || n < KCP_HEADER_LEN) return;
  const size_t own = KcpGet16(m + 2);
  // With 20 bytes received, a header saying 12 gives 12 and one saying 30 gives 20, so neither
  // trailing bytes nor an overlong claim is read.
  len = own < n ? own : n;
  // A header that claims less than its own size makes the message count as empty.
  if (len < KCP_HEADER_LEN) len = 0;
}

// A pointer returned from here has its whole header and data before end. Its length is at least 4,
// so stepping by that length moves forward and the walks come to an end.
const uint8_t* KcpTlvAt(const uint8_t* p, const uint8_t* end) {
  // The four header bytes must be in range before the length in them can be read.
  if (p == nullptr || p >= end || end - p < 4) return nullptr;
  const uint16_t len = KcpGet16(p + 2);
  if (len < 4 || len > end - p) return nullptr;
  return p;
}

const uint8_t* KcpFirstUpdateElement(const KcpMsgView& m) {
  // Leaving here also avoids arithmetic on a null msg, which comes with len 0. Messages of 6 to 8
  // bytes pass but still give null, as fewer than 4 bytes remain after the flags byte.
  if (m.len < 6) return nullptr;
  return KcpTlvAt(m.msg + 5, m.end());
}

const uint8_t* KcpFirstElement(const KcpMsgView& m) {
  if (m.len < 4) return nullptr;
  return KcpTlvAt(m.msg + 4, m.end());
}

// An element that ends exactly at the end of the message puts the next position on end, which
// KcpTlvAt answers with null.
const uint8_t* KcpNextElement(const KcpMsgView& m, const uint8_t* elem) {
  return KcpTlvAt(elem + KcpGet16(elem + 2), m.end());
}

namespace {

// Like KcpTlvAt, but the length sits deep in the record, so the whole fixed part must be in range
// before it is read. The length counts that part too: a VIF record (header 211, length at 209) of
// 225 bytes has 14 bytes of properties.
const uint8_t* RecordAt(const uint8_t* p, const uint8_t* end, size_t header, size_t lenAt) {
  if (p >= end || static_cast<size_t>(end - p) < header) return nullptr;
  const size_t len = KcpGet16(p + lenAt);
  if (len < header || len > static_cast<size_t>(end - p)) return nullptr;
  return p;
}

}  // namespace

// An element too short for the skipped bytes starts the search at or past its end and gives null.
// With skip 1, an element of length 5 holds just the operation byte and has no records.
const uint8_t* KcpFirstRecord(const uint8_t* elem, size_t skip, size_t header, size_t lenAt) {
  return RecordAt(elem + 4 + skip, KcpElementEnd(elem), header, lenAt);
}

const uint8_t* KcpNextRecord(const uint8_t* elem, const uint8_t* record, size_t header, size_t lenAt) {
  return RecordAt(record + KcpGet16(record + lenAt), KcpElementEnd(elem), header, lenAt);
}

// The limit is the record's end and not the element's, so a property cannot reach into the
// following record.
const uint8_t* KcpFirstProperty(const uint8_t* record, size_t header, size_t lenAt) {
  return KcpTlvAt(record + header, record + KcpGet16(record + lenAt));
}

const uint8_t* KcpNextProperty(const uint8_t* record, const uint8_t* prop, size_t lenAt) {
  return KcpTlvAt(prop + KcpGet16(prop + 2), record + KcpGet16(record + lenAt));
}

// ---- building ----------------------------------------------------------------------

uint8_t* BuildKcpSessionOpen(uint32_t sessionId) {
  auto* m = static_cast<uint8_t*>(XMalloc(KCP_SESSION_CTRL_LEN));
  std::memset(m, 0, KCP_SESSION_CTRL_LEN);
  KcpPutTlv(m, KCP_MSG_SESSION_CTRL, KCP_SESSION_CTRL_LEN);
  // The element covers everything after the message header: 15 - 4 = 11, made up of its own header
  // (4), the control type (1), the session id (4) and the largest message (2).
  KcpPutTlv(m + 4, KCP_SESSION_CTRL_VIF, 11);
  m[8] = KCP_SESSION_OPEN;
  KcpPut32(m + 9, sessionId);
  KcpPut16(m + 13, KCP_MAX_MSG_LEN);
  return m;
}

// The two headers fill all 8 bytes, so the buffer needs no clearing first.
uint8_t* BuildKcpDpStatusQuery() {
  auto* m = static_cast<uint8_t*>(XMalloc(KCP_QUERY_LEN));
  KcpPutTlv(m, KCP_MSG_QUERY, KCP_QUERY_LEN);
  KcpPutTlv(m + 4, KCP_QUERY_DP_STATUS, 4);
  return m;
}

// ---- text dump -----------------------------------------------------------------------

namespace {

// One byte goes to the terminating NUL of vsnprintf, which leaves 1023 characters of text.
constexpr size_t kDumpSize = 1024;

// Appends bounded lines; once one does not fit (with a byte to spare) the
// part that fit stays and everything after is dropped.
class Dump {
 public:
  Dump() { Add("KCP Message:\n"); }
  // The format is argument 2 for the attribute because the implicit this counts as argument 1.
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    // Once a line was cut, later ones are dropped even if they would fit, so the text has no gap
    // in the middle.
    if (full_) return;
    va_list args;
    va_start(args, format);
    const size_t room = kDumpSize - used_;
    const int n = std::vsnprintf(buf_ + used_, room, format, args);
    va_end(args);
    // vsnprintf returns the length it needed without the NUL. With used_ at 1000 the room is 24:
    // 23 characters fit, while 24 are cut to 23 and used_ becomes 1023.
    if (n < 0 || static_cast<size_t>(n) >= room) {
      used_ = kDumpSize - 1;
      full_ = true;
      return;
    }
    used_ += static_cast<size_t>(n);
  }
  bool full() const { return full_; }
  std::string Text() const { return std::string(buf_, used_); }

 private:
  char buf_[kDumpSize];
  size_t used_ = 0;
  bool full_ = false;
};

// A fixed-width text, up to its first NUL.
struct Field {
  // Points into the message without copying, so it is valid only as long as the message is. The
  // strnlen stops at width, since a text as wide as its field has no NUL; the caller makes sure
  // that width bytes are there.
  Field(const uint8_t* p, size_t width) : len(static_cast<int>(::strnlen(reinterpret_cast<const char*>(p), width))),
                                          text(reinterpret_cast<const char*>(p)) {}
  int len;
  const char* text;
};
// Expands to the precision and the pointer that "%.*s" takes. The argument is evaluated twice, so
// it must have no side effects.
#define FIELD(f) (f).len, (f).text

// This and the three text functions below have a default, so an unknown value still gives a string
// that "%s" can print.
const char* OpText(uint8_t op) {
  switch (op) {
    case KCP_OP_UPDATE: return "UPDATE";
    case KCP_OP_DELETE: return "DELETE";
    case KCP_OP_FULL_SYNC: return "FULL SYNC";
    default: return "Invalid";
  }
}

const char* VifTypeText(uint8_t type) {
  switch (type) {
    case KCP_VIF_TYPE_VNIC: return "VNIC";
    case KCP_VIF_TYPE_HXKNIC: return "hxknic";
    case KCP_VIF_TYPE_CONTAINER: return "container";
    case KCP_VIF_TYPE_RUXO_PORT: return "RUXOPort";
    case KCP_VIF_TYPE_SRIOV: return "SRIOV";
    default: return "unknown";
  }
}

const char* SessionText(uint8_t type) {
  switch (type) {
    case KCP_SESSION_OPEN: return "Session Open";
    case KCP_SESSION_OPEN_ACK: return "Session Open ACK";
    case KCP_SESSION_FULL_SYNC_END: return "Session Full Sync End";
    case KCP_SESSION_CLOSE: return "Session Close";
    default: return "Invalid";
  }
}

const char* SyncTypeText(uint16_t type) {
  switch (type) {
    case KCP_CONTAINER_SYNC_PORT_PROPS: return "Sync port properties";
    case KCP_CONTAINER_SYNC_CONTAINER_LIST: return "Sync port container list";
    case KCP_CONTAINER_SYNC_BOTH: return "Sync both port container list and port properties";
    default: return "Invalid";
  }
}

// Reads six bytes, which the caller must have checked. The suffix decides whether the line ends
// here or goes on.
void Mac(Dump& d, const char* prefix, const uint8_t* m, const char* suffix) {
  d.Add("%s%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx%s", prefix, m[0], m[1], m[2], m[3], m[4], m[5], suffix);
}

void DumpBindings(Dump& d, const uint8_t* prop) {
  const uint16_t len = KcpGet16(prop + 2);
  // The length is at least 4 after KcpTlvAt, so the subtraction cannot wrap. A partial binding at
  // the end is ignored: len 75 gives 71 / 34 = 2.
  const size_t n = (len - 4u) / KCP_DISC_BINDING;
  d.Add("\tDiscovered Bindings property: len = %u, total number = %u\n", len, static_cast<unsigned>(n));
  for (size_t i = 0; i < n && !d.full(); ++i) {
    const uint8_t* e = prop + 4 + i * KCP_DISC_BINDING;
    const uint8_t* a = e + 1;
    uint64_t stamp;
    // Copied with memcpy because offset 26 of a binding need not be aligned for a 64-bit read.
    std::memcpy(&stamp, e + 26, sizeof stamp);  // host byte order
    const int vlan = KcpGet16(e + 23);
    const int method = e[25];
    // For IPv4 only the first four of the 16 address bytes count. Neither form ends the line, as
    // the MAC and the VLAN follow on it.
    if (e[0] != 0) {
      d.Add("\tIP: %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else {
      d.Add("\tIP: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1], a[2], a[3],
            a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    }
    Mac(d, "\tMAC: ", e + 17, "");
    d.Add("\tVLAN: %d\t, DISCOVERYMETHOD: %d\t,TIMESTAMP: %lu\n", vlan, method, static_cast<unsigned long>(stamp));
  }
}

void DumpVifElement(Dump& d, const uint8_t* elem) {
  d.Add("\tVIF Update: len = %u\n", KcpGet16(elem + 2));
  // The operation byte is at offset 4, so a shorter element has none to read.
  if (KcpGet16(elem + 2) < 5) return;
  d.Add("\tOperation: %s\n", OpText(elem[4]));
  // Skips the one operation byte; 209 is where the record's length sits.
  for (const uint8_t* r = KcpFirstRecord(elem, 1, KCP_VIF_RECORD_HEADER, 209); r && !d.full();
       r = KcpNextRecord(elem, r, KCP_VIF_RECORD_HEADER, 209)) {
    // The lookup has made sure that all 211 fixed bytes are there, so the offsets up to 208 need
    // no further check.
    d.Add("\tVIF ID: %.*s\n", FIELD(Field(r, KCP_ID_LEN)));
    d.Add("\tType: %s\n", VifTypeText(r[208]));
    d.Add("\tPort ID: %.*s\n", FIELD(Field(r + 48, KCP_ID_LEN)));
    d.Add("\tSwitch ID: %.*s\n", FIELD(Field(r + 96, KCP_SWITCH_ID_LEN)));
    if (r[208] == KCP_VIF_TYPE_CONTAINER) d.Add("\tParent VIF ID: %.*s\n", FIELD(Field(r + 160, KCP_ID_LEN)));
    for (const uint8_t* p = KcpFirstProperty(r, KCP_VIF_RECORD_HEADER, 209); p && !d.full();
         p = KcpNextProperty(r, p, 209)) {
      const uint16_t type = KcpGet16(p), len = KcpGet16(p + 2);
      if (type == KCP_VIF_PROP_STATUS) {
        // A status property without data counts as 0 and prints as "Invalid".
        const uint8_t s = len > 4 ? p[4] : 0;
        d.Add("\t\tStatus property: len = %u, status = %s\n", len,
              s == KCP_VIF_CONNECT ? "CONNECT" : s == KCP_VIF_DISCONNECT ? "DISCONNECT" : "Invalid");
      } else if (type == KCP_VIF_PROP_MAC) {
        // Whole addresses only: len 17 gives 13 / 6 = 2 and the odd byte is ignored.
        const size_t n = (len - 4u) / 6;
        d.Add("\t\tMAC property: len = %u, MAC number = %u\n", len, static_cast<unsigned>(n));
        for (size_t i = 0; i < n && !d.full(); ++i) Mac(d, "\t\tMAC: ", p + 4 + 6 * i, "\n");
      } else if (type == KCP_VIF_PROP_DISC_BINDINGS) {
        DumpBindings(d, p);
      } else {
        d.Add("\tVIF Update: unsupported property type %u, len %u", type, len);
      }
    }
  }
}

// Serves port and hxknic records, which share one layout: id, u16 length, properties. The length
// therefore sits at idWidth, and the header is 48 + 2 = 50 or 16 + 2 = 18.
void DumpRecordElement(Dump& d, const uint8_t* elem, const char* title, const char* idLabel, size_t idWidth) {
  const size_t header = idWidth + 2;
  d.Add("\t%s: len = %u\n", title, KcpGet16(elem + 2));
  if (KcpGet16(elem + 2) < 5) return;
  d.Add("\tOperation: %s\n", OpText(elem[4]));
  for (const uint8_t* r = KcpFirstRecord(elem, 1, header, idWidth); r && !d.full();
       r = KcpNextRecord(elem, r, header, idWidth)) {
    d.Add("\t%s: %.*s\n", idLabel, FIELD(Field(r, idWidth)));
    for (const uint8_t* p = KcpFirstProperty(r, header, idWidth); p && !d.full(); p = KcpNextProperty(r, p, idWidth)) {
      d.Add("\t\tProperty: len = %u key = %u\n", KcpGet16(p + 2), KcpGet16(p));
    }
  }
}

// The entryFormat must hold exactly one "%.*s", for the two arguments from FIELD. Bytes short of a
// full entry are ignored: len 100 with width 48 gives two entries.
void DumpList(Dump& d, const uint8_t* elem, const char* title, const char* entryFormat, size_t width) {
  const uint16_t len = KcpGet16(elem + 2);
  const size_t n = (len - 4u) / width;
  d.Add("\t%s: num = %u len = %u\n", title, static_cast<unsigned>(n), len);
  for (size_t i = 0; i < n && !d.full(); ++i) d.Add(entryFormat, FIELD(Field(elem + 4 + i * width, width)));
}

// An element of a type without a case gets one line and is stepped over by its length, so the ones
// after it are still printed.
void DumpUpdate(Dump& d, const KcpMsgView& m) {
  for (const uint8_t* e = KcpFirstUpdateElement(m); e && !d.full(); e = KcpNextElement(m, e)) {
    const uint16_t type = KcpGet16(e), len = KcpGet16(e + 2);
    switch (type) {
      case KCP_UPDATE_VIF: DumpVifElement(d, e); break;
      case KCP_UPDATE_PORT_PROP: DumpRecordElement(d, e, "Port Property Update", "Port ID", KCP_ID_LEN); break;
      case KCP_UPDATE_PORT_LIST: DumpList(d, e, "PortList Update", "\t\tPort ID: %.*s\n", KCP_ID_LEN); break;
      case KCP_UPDATE_HXKNIC_PROP:
        DumpRecordElement(d, e, "Hxknic Property Update", "Hxknic name", KCP_HXKNIC_NAME_LEN);
        break;
      case KCP_UPDATE_HXKNIC_LIST:
        DumpList(d, e, "HxknicList Update", "\t\tHxknic name: %.*s\n", KCP_HXKNIC_NAME_LEN);
        break;
      case KCP_UPDATE_GNS_PROP: {
        d.Add("\tGNS Property Update: len = %u\n", len);
        // The fixed part ends at 4 + 64 + 3 = 71: the operation is at 68 and the block length at
        // 69 and 70.
        if (len < 4 + KCP_SWITCH_ID_LEN + 3) break;
        d.Add("\tGNS ID: %.*s Operation: %s\n", FIELD(Field(e + 4, KCP_SWITCH_ID_LEN)), OpText(e[68]));
        // The block length counts from the GNS id; one longer than the
        // element is not read.
        const size_t block = KcpGet16(e + 69);
        // 67 is the block without properties: id 64, operation 1, length 2. In an element of 83
        // bytes a block of 79 ends exactly at its end and leaves 12 bytes of properties.
        if (block < 67 || 4 + block > len) break;
        const uint8_t* end = e + 4 + block;
        // Bounded by the block's end, so bytes of the element after the block are not taken for
        // properties.
        for (const uint8_t* p = KcpTlvAt(e + 71, end); p && !d.full(); p = KcpTlvAt(p + KcpGet16(p + 2), end)) {
          d.Add("\t\tProperty: len = %u key = %u\n", KcpGet16(p + 2), KcpGet16(p));
        }
        break;
      }
      case KCP_UPDATE_CONTAINER: {
        d.Add("\tContainer Update: len = %u\n", len);
        // An entry is three ids of 48 bytes, a 2-byte VLAN and a 6-byte MAC, 152 in all, so whole
        // entries need no checks inside the loop.
        const size_t n = (len - 4u) / KCP_CONTAINER_ENTRY;
        for (size_t i = 0; i < n && !d.full(); ++i) {
          const uint8_t* c = e + 4 + i * KCP_CONTAINER_ENTRY;
          d.Add("\tCIF ID: %.*s\n", FIELD(Field(c, KCP_ID_LEN)));
          d.Add("\tPort ID: %.*s\n", FIELD(Field(c + 48, KCP_ID_LEN)));
          d.Add("\tVM port ID: %.*s\n", FIELD(Field(c + 96, KCP_ID_LEN)));
          d.Add("\tVLAN ID: %u", KcpGet16(c + 144));
          Mac(d, " MAC: ", c + 146, "\n");
        }
        break;
      }
      case KCP_UPDATE_CONTAINER_LIST:
        DumpList(d, e, "ContainerList Update", "\t\tPort ID: %.*s\n", KCP_ID_LEN);
        break;
      case KCP_UPDATE_PORT_CONTAINER_LIST: {
        d.Add("\tPort ContainerList Update: len = %u\n", len);
        if (len < 4 + KCP_ID_LEN) break;
        d.Add("\tVIF port ID: %.*s\n", FIELD(Field(e + 4, KCP_ID_LEN)));
        // The VIF's own port id takes the first 48 bytes of data, so len 148 leaves 96 bytes, or
        // two containers. The i + 1 below steps over that first id.
        const size_t n = (len - 4u - KCP_ID_LEN) / KCP_ID_LEN;
        for (size_t i = 0; i < n && !d.full(); ++i) {
          d.Add("\tContainer port ID: %.*s\n", FIELD(Field(e + 4 + KCP_ID_LEN * (i + 1), KCP_ID_LEN)));
        }
        break;
      }
      case KCP_UPDATE_GNS_LIST: {
        const size_t n = (len - 4u) / KCP_SWITCH_ID_LEN;
        d.Add("\tGNS List Update: num = %u len = %u\n", static_cast<unsigned>(n), len);
        for (size_t i = 0; i < n && !d.full(); ++i) {
          d.Add("\tGNS ID: %.*s\n", FIELD(Field(e + 4 + i * KCP_SWITCH_ID_LEN, KCP_SWITCH_ID_LEN)));
        }
        break;
      }
      default: d.Add("\tUpdate: unsupported data type %u, len %u", type, len); break;
    }
  }
}

void DumpNotification(Dump& d, const KcpMsgView& m) {
  for (const uint8_t* e = KcpFirstElement(m); e && !d.full(); e = KcpNextElement(m, e)) {
    const uint16_t type = KcpGet16(e), len = KcpGet16(e + 2);
    if (type == KCP_NOTIFY_DP_STATUS) {
      d.Add("\tDP Status Notification: len = %u\n", len);
      // Only a status of 1 prints as out of sync; another value, or no status byte at all, prints
      // as "Sync".
      d.Add("\tStatus: %s\n", len > 4 && e[4] == 1 ? "OutOfSync" : "Sync");
    } else if (type == KCP_NOTIFY_PORT_PROP_OUT_OF_SYNC) {
      d.Add("\tPort Property OutOfSync Notification: len = %u\n", len);
      // The width is limited to the data that is there, so a short id is still printed: len 24
      // reads at most 20 bytes.
      d.Add("\tPort ID: %.*s\n", FIELD(Field(e + 4, len - 4u < KCP_ID_LEN ? len - 4u : KCP_ID_LEN)));
    } else if (type == KCP_NOTIFY_HXKNIC_PROP_OUT_OF_SYNC) {
      d.Add("\tHxknic Property OutOfSync Notification: len = %u\n", len);
      d.Add("\tHxknic name: %.*s\n",
            FIELD(Field(e + 4, len - 4u < KCP_HXKNIC_NAME_LEN ? len - 4u : KCP_HXKNIC_NAME_LEN)));
    } else if (type == KCP_NOTIFY_PORT_CONTAINER_FULL_SYNC) {
      d.Add("\tPort container valtry fullSync Notification: len = %u\n", len);
      d.Add("\tPort ID: %.*s\n", FIELD(Field(e + 4, len - 4u < KCP_ID_LEN ? len - 4u : KCP_ID_LEN)));
      // The sync type follows the full 48-byte id, so it needs a length of 54. Without it, 0 is
      // used and prints as "Invalid(0)".
      const uint16_t sync = len >= 4 + KCP_ID_LEN + 2 ? KcpGet16(e + 4 + KCP_ID_LEN) : 0;
      d.Add("\tSync type: %s(%u)\n", SyncTypeText(sync), sync);
    } else {
      d.Add("\tNotification: unsupported data type %u, len %u", type, len);
    }
  }
}

}  // namespace

std::string KcpMessageText(const uint8_t* msg, size_t len) {
  Dump d;
  const KcpMsgView m(msg, len);
  // Prints the length the caller passed, since the view's is 0 here, and reads the type only if
  // its two bytes were received.
  if (m.len == 0) {
    d.Add("Unsupported message type %u, len %u", len >= 2 ? KcpGet16(msg) : 0u, static_cast<unsigned>(len));
    return d.Text();
  }
  switch (m.type()) {
    case KCP_MSG_INIT:
      d.Add("\tInit: len = %u\n", static_cast<unsigned>(m.len));
      for (const uint8_t* e = KcpFirstElement(m); e && !d.full(); e = KcpNextElement(m, e)) {
        // A maximum length element needs 6 bytes for its u16 value; a shorter one is reported as
        // unsupported.
        if (KcpGet16(e) == KCP_INIT_MAX_MSG_LEN && KcpGet16(e + 2) >= 6) {
          d.Add("\tMax message length: %u\n", KcpGet16(e + 4));
        } else {
          d.Add("\tInit: unsupported data type %u, len %u", KcpGet16(e), KcpGet16(e + 2));
        }
      }
      break;
    case KCP_MSG_UPDATE: DumpUpdate(d, m); break;
    case KCP_MSG_NOTIFICATION: DumpNotification(d, m); break;
    case KCP_MSG_QUERY:
      for (const uint8_t* e = KcpFirstElement(m); e && !d.full(); e = KcpNextElement(m, e)) {
        if (KcpGet16(e) == KCP_QUERY_DP_STATUS) {
          d.Add("\tDP Status Query: len = %u\n", KcpGet16(e + 2));
        } else {
          d.Add("\tQuery: unsupported data type %u, len %u", KcpGet16(e), KcpGet16(e + 2));
        }
      }
      break;
    case KCP_MSG_SESSION_CTRL: {
      // Only the first element is printed; a message with no valid element leaves just the
      // heading.
      const uint8_t* e = KcpFirstElement(m);
      if (e == nullptr) break;
      const uint16_t len = KcpGet16(e + 2);
      // The control type at 4 and the session id at 5 to 8 need 9 bytes. The largest message after
      // them is not printed, so it is not required.
      if (KcpGet16(e) == KCP_SESSION_CTRL_VIF && len >= 9) {
        d.Add("\tVIF Session control: len = %u\n", len);
        d.Add("\tVIF Session control type: %s, sessionID: %u\n", SessionText(e[4]), KcpGet32(e + 5));
      } else {
        d.Add("\tVIF Session control: unsupported data type %u, len %u\n", KcpGet16(e), len);
      }
      break;
    }
    default: d.Add("Unsupported message type %u, len %u", m.type(), static_cast<unsigned>(m.len)); break;
  }
  return d.Text();
}

void LogKcpMessage(int level, const uint8_t* msg, size_t len) {
  // Checked before the text is built, so a message that is not logged costs no formatting.
  if (cfgAgentLogLevel < level) return;
  CFGAGENT_LOG(level, "%1", KcpMessageText(msg, len));
}

// Takes the length from the message's own header, so the buffer must really hold that many bytes.
// Use the form with a length for data whose header has not been checked against the bytes
// received.
void LogKcpMessage(int level, const uint8_t* msg) {
  if (cfgAgentLogLevel < level || msg == nullptr) return;
  LogKcpMessage(level, msg, KcpGet16(msg + 2));
}

}  // namespace CfgAgent
