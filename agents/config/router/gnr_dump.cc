#include "agents/config/router/gnr_dump.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agents/config/router/gnr_msg.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

constexpr const char* FIRST_LINE = "GNR Message\n";
// The part after the first line, its terminating NUL included.
constexpr size_t PART_LIMIT = 500;
constexpr size_t CONFIGURE_CONTROLLER_ITEM = 2;
constexpr size_t CONFIGURE_MAX_LEN_ITEM = 1;
constexpr size_t NAME_LEN = 64;

// Where the fixed-size entries of a message or record stand: from `first`
// bytes into it on, `size` bytes each.
struct EntryLayout {
  size_t first;
  size_t size;
};
constexpr EntryLayout LINK_CHANGE_ENTRIES{9, 8};
constexpr EntryLayout INSTANCE_ENTRIES{8, 77};
constexpr EntryLayout TUNABLE_ENTRIES{8, 68};

// The text in the making: each piece is cut to the room left, and the
// first piece that does not fit, or a field that is not in the message,
// ends it.
class Text {
 public:
  Text() : text_(FIRST_LINE) {}
  bool ended() const { return ended_; }
  void End() { ended_ = true; }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (ended_) return;
    const size_t room = PART_LIMIT - 1 - used_;
    char piece[PART_LIMIT];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(piece, room + 1, format, args);
    va_end(args);
    if (n < 0) {
      ended_ = true;
      return;
    }
    const size_t kept = std::min(static_cast<size_t>(n), room);
    text_.append(piece, kept);
    used_ += kept;
    if (static_cast<size_t>(n) >= room) ended_ = true;
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  size_t used_ = 0;
  bool ended_ = false;
};

// The bytes of the message that may be read: those received, and no
// more than its length field says.
struct Bytes {
  const uint8_t* p;
  size_t size;

  bool Has(size_t at, size_t n) const { return at <= size && n <= size - at; }
  // Fields of a record or item starting at `base`; false (and the text
  // ended) when the field is not all there.
  bool U8(Text& t, size_t at, uint32_t* v) const {
    if (!Has(at, 1)) return Missing(t);
    *v = p[at];
    return true;
  }
  bool U16(Text& t, size_t at, uint32_t* v) const {
    if (!Has(at, 2)) return Missing(t);
    *v = static_cast<uint32_t>(p[at] << 8 | p[at + 1]);
    return true;
  }
  bool U32(Text& t, size_t at, uint32_t* v) const {
    if (!Has(at, 4)) return Missing(t);
    uint32_t raw;
    std::memcpy(&raw, p + at, 4);
    *v = ntohl(raw);
    return true;
  }
  bool Raw32(Text& t, size_t at, uint32_t* v) const {
    if (!Has(at, 4)) return Missing(t);
    std::memcpy(v, p + at, 4);
    return true;
  }
  bool Ip(Text& t, size_t at, uint8_t (&v)[4]) const {
    if (!Has(at, 4)) return Missing(t);
    std::memcpy(v, p + at, 4);
    return true;
  }
  // A NUL-filled name field of `len` bytes as text.
  bool Name(Text& t, size_t at, size_t len, std::string* v) const {
    if (!Has(at, len)) return Missing(t);
    const auto* s = reinterpret_cast<const char*>(p + at);
    v->assign(s, strnlen(s, len));
    return true;
  }
  static bool Missing(Text& t) {
    t.End();
    return false;
  }
};

// Prints the item or record of `length` bytes at offset `at`.
using PartPrinter = void (*)(const Bytes& msg, Text& t, size_t at, uint32_t length);

// Calls part for each item or record from offset 4 until the message's end
// or the end of the text. A length of 0 repeats the same item: the text
// filling up ends that walk.
void Walk(const Bytes& msg, Text& t, PartPrinter part) {
  for (size_t at = GNR_HEADER_LEN; at < msg.size && !t.ended();) {
    uint32_t length;
    if (!msg.U16(t, at + 2, &length)) return;
    part(msg, t, at, length);
    at += length;
  }
}

// The entries of a part of `length` bytes starting at `base`: heading(n)
// for their number, then entry(offset) for each while the text has room;
// an entry that is not all there (entry returns false) ends the walk.
template <class Heading, class Entry>
void EachEntry(Text& t, size_t base, uint32_t length, EntryLayout layout, Heading heading, Entry entry) {
  const uint32_t n = length >= layout.first ? static_cast<uint32_t>((length - layout.first) / layout.size) : 0;
  heading(n);
  for (uint32_t i = 0; i < n && !t.ended(); ++i)
    if (!entry(base + layout.first + i * layout.size)) return;
}

// The heading of a list of routers.
auto RouterCount(Text& t) {
  return [&t](uint32_t n) {
    t.Add("\tNumber of GNRs: %u\n", n);
    t.Add("\tGNRs:");
  };
}

void ConfigureItem(const Bytes& m, Text& t, size_t at, uint32_t length) {
  uint32_t type = 0, id = 0, op = 0;
  uint8_t ip[4];
  m.U16(t, at, &type);
  if (type == CONFIGURE_MAX_LEN_ITEM) {
    t.Add("\tConfigure max message length: len = %u\n", length);
  } else if (type == CONFIGURE_CONTROLLER_ITEM) {
    if (m.U32(t, at + 4, &id) && m.Ip(t, at + 8, ip) && m.U8(t, at + 12, &op))
      t.Add("\tGNRID:%u Controller IP: %u.%u.%u.%u Operation:%s \n", id, ip[0], ip[1], ip[2], ip[3],
            op == 0 ? "ADD" : "DEL");
  } else {
    t.Add("\tConfigure: unsupported item type %u, len %u", type, length);
  }
}

void LinkChange(const Bytes& m, Text& t, uint32_t length) {
  t.Add("\tLINK CHANGE: len = %u\n", length);
  uint32_t op;
  if (!m.U8(t, 8, &op)) return;
  t.Add("\tOP:%s\n", op == 0 ? "UP" : "DOWN");
  EachEntry(t, 0, length, LINK_CHANGE_ENTRIES, RouterCount(t), [&](size_t at) {
    uint32_t id;
    uint8_t ip[4];
    if (!m.U32(t, at, &id) || !m.Ip(t, at + 4, ip)) return false;
    t.Add("\tGNR ID :%u", id);
    t.Add("\tIP: %u.%u.%u.%u \n", ip[0], ip[1], ip[2], ip[3]);
    return true;
  });
}

void InstanceList(const Bytes& m, Text& t, uint32_t length) {
  t.Add("\tGNR INSTANCE LIST: len = %u\n", length);
  uint32_t op;
  if (!m.U16(t, 4, &op)) return;
  t.Add("\tTYPE:%s\n", op == 1 ? "ADD" : "DELETE");
  EachEntry(t, 0, length, INSTANCE_ENTRIES, RouterCount(t), [&](size_t at) {
    uint32_t id;
    std::string name;
    if (!m.U32(t, at, &id) || !m.Name(t, at + 4, NAME_LEN, &name)) return false;
    t.Add("\tGNR NAME : %s, GNR ID :%u\n", name.c_str(), id);
    return true;
  });
}

// The router's id, at the same place in the records that carry one.
bool RouterId(const Bytes& m, Text& t, size_t at) {
  uint32_t id;
  if (!m.U32(t, at + 4, &id)) return false;
  t.Add("\tGnrID:%u \n", id);
  return true;
}

// What a query or a flush message carries: one kind of generic record.
struct GenericKind {
  uint32_t type;
  const char* message;  // as in "Query: unsupported data type"
  const char* record;   // as in "GENERIC QUERY"
};
constexpr GenericKind GENERIC_QUERY{GNR_REC_GENERIC_QUERY, "Query", "QUERY"};
constexpr GenericKind GENERIC_FLUSH{GNR_REC_GENERIC_FLUSH, "Flush", "FLUSH"};

// A generic record up to its command byte; false when it is of another
// kind or ends before.
bool GenericRecord(const Bytes& m, Text& t, size_t at, uint32_t length, const GenericKind& kind, uint32_t* cmd) {
  uint32_t type = 0;
  m.U16(t, at, &type);
  if (type != kind.type) {
    t.Add("\t%s: unsupported data type %u, len %u", kind.message, type, length);
    return false;
  }
  t.Add("\tGENERIC %s: len = %u\n", kind.record, length);
  return RouterId(m, t, at) && m.U8(t, at + 8, cmd);
}

void QueryRecord(const Bytes& m, Text& t, size_t at, uint32_t length) {
  uint32_t cmd;
  if (!GenericRecord(m, t, at, length, GENERIC_QUERY, &cmd)) return;
  static const char* const commands[] = {"\tCmd: UNSPECIFIED\n", "\tCmd: ALL FIB\n", "\tCmd: ALL LIF\n",
                                         "\tCmd: ALL ARP\n"};
  t.Add("%s", commands[cmd <= 3 ? cmd : 0]);
}

void FlushRecord(const Bytes& m, Text& t, size_t at, uint32_t length) {
  uint32_t cmd, flushType;
  if (!GenericRecord(m, t, at, length, GENERIC_FLUSH, &cmd)) return;
  t.Add("\tCmd: %s\n", cmd == GNR_FLUSH_ROUTES ? "ALL FIB" : "UNSPECIFIED");
  if (!m.U8(t, at + 9, &flushType)) return;
  t.Add("\tType:%s\n", flushType != 0 ? "Soft" : "Hard");
}

// The GnrID line and the two counts of LIF and ROUTE UPDATE records.
void EntryCounts(const Bytes& m, Text& t, size_t at, bool wide) {
  uint32_t removed, added;
  if (!RouterId(m, t, at)) return;
  if (!(wide ? m.U16(t, at + 8, &removed) : m.U8(t, at + 9, &removed))) return;
  t.Add("\tNum of removed entries: %u\n", removed);
  if (!(wide ? m.U16(t, at + 10, &added) : m.U8(t, at + 8, &added))) return;
  t.Add("\tNum of added entries: %d\n", static_cast<int>(added));
}

void LifRecord(const Bytes& m, Text& t, size_t at, uint32_t) { EntryCounts(m, t, at, false); }
void RouteRecord(const Bytes& m, Text& t, size_t at, uint32_t) { EntryCounts(m, t, at, true); }

void InstanceReport(const Bytes& m, Text& t, size_t at, uint32_t) {
  uint32_t id, change;
  if (m.U32(t, at + 20, &id) && m.U8(t, at + 24, &change))
    t.Add("\tGNRID: %u, Change: %s\n", id, change == 1 ? "LEAVE" : "JOIN");
}

void ConnectionRecord(const Bytes& m, Text& t, size_t at, uint32_t) {
  uint32_t removed, added;
  if (!m.U8(t, at + 5, &removed)) return;
  t.Add("\tNum of removed entries: %u\n", removed);
  if (m.U8(t, at + 4, &added)) t.Add("\tNum of added entries: %d\n\n", static_cast<int>(added));
}

void TunableRecord(const Bytes& m, Text& t, size_t at, uint32_t length) {
  uint32_t id;
  if (!m.U32(t, at + 4, &id)) return;
  t.Add("\tGnrID:%u\n", id);
  const auto heading = [&t](uint32_t n) {
    t.Add("\tCount :%d \n", static_cast<int>(n));
    t.Add("\tEntries: \n");
  };
  EachEntry(t, at, length, TUNABLE_ENTRIES, heading, [&](size_t entry) {
    std::string name;
    uint32_t value;
    if (!m.Name(t, entry, NAME_LEN, &name) || !m.Raw32(t, entry + NAME_LEN, &value)) return false;
    t.Add("Tunable name: %s, Value: %u", name.c_str(), value);
    return true;
  });
  t.Add("\n");
}

void MulticastRecord(const Bytes& m, Text& t, size_t at, uint32_t) {
  uint32_t id, enabled, prefix, querier, maxResponse, lastMember, robustness;
  uint8_t group[4];
  if (!m.U32(t, at + 52, &id)) return;
  t.Add("\tGnrID:%u\n", id);
  if (!m.U8(t, at + 56, &enabled)) return;
  t.Add("\tEnabled status :%d\n", static_cast<int>(enabled));
  if (!m.Ip(t, at + 57, group)) return;
  t.Add("\tOuter Multicast Group Start Address : %u.%u.%u.%u\n", group[0], group[1], group[2], group[3]);
  if (!m.U8(t, at + 61, &prefix)) return;
  t.Add("\tOuter Multicast Group Prefix Length :%d\n", static_cast<int>(prefix));
  if (!m.U16(t, at + 62, &querier)) return;
  t.Add("\tQuerier Interval :%d\n", static_cast<int>(querier));
  if (!m.U16(t, at + 64, &maxResponse)) return;
  t.Add("\tQuery Max Response Time :%d\n", static_cast<int>(maxResponse));
  if (!m.U16(t, at + 66, &lastMember)) return;
  t.Add("\tLast MBR Query Interval :%d\n", static_cast<int>(lastMember));
  if (!m.U16(t, at + 68, &robustness)) return;
  t.Add("\tRobustness Variable :%d\n", static_cast<int>(robustness));
}

void PrefixListRecord(const Bytes& m, Text& t, size_t at, uint32_t) {
  uint32_t index, entries;
  std::string name;
  if (!m.U32(t, at + 68, &index)) return;
  t.Add("\tPrefix index: %u\n", index);
  if (!m.Name(t, at + 4, NAME_LEN, &name)) return;
  t.Add("\tPrefix name: %s\n", name.c_str());
  if (!m.U16(t, at + 72, &entries)) return;
  t.Add("\tNum of entries: %d\n", static_cast<int>(entries));
}

// The records an UPDATE carries: each printed under its title line.
struct UpdateKind {
  uint32_t type;
  const char* title;
  PartPrinter body;
};
constexpr UpdateKind UPDATE_KINDS[] = {
    {GNR_REC_INSTANCE_REPORT, "INSTANCE REPORT", InstanceReport},
    {GNR_REC_LIF_UPDATE, "LIF UPDATE", LifRecord},
    {GNR_REC_ROUTE_UPDATE, "ROUTE UPDATE", RouteRecord},
    {GNR_REC_CONNECTION_UPDATE, "CONNECTION UPDATE", ConnectionRecord},
    {GNR_REC_TUNABLE_UPDATE, "Tunable UPDATE", TunableRecord},
    {GNR_REC_MULTICAST_UPDATE, "Multicast UPDATE", MulticastRecord},
    {GNR_REC_PREFIX_LIST_UPDATE, "PrefixList UPDATE", PrefixListRecord},
};

void UpdateRecord(const Bytes& m, Text& t, size_t at, uint32_t length) {
  uint32_t type = 0;
  m.U16(t, at, &type);
  for (const UpdateKind& kind : UPDATE_KINDS) {
    if (kind.type != type) continue;
    t.Add("\t%s: len = %u\n", kind.title, length);
    kind.body(m, t, at, length);
    return;
  }
  t.Add("\tUpdate: unsupported data type %u, len %u", type, length);
}

}  // namespace

std::string FormatGnrMessage(const uint8_t* message, size_t size) {
  Text t;
  Bytes all{message, size};
  uint32_t type, length;
  if (!all.U16(t, 0, &type) || !all.U16(t, 2, &length)) return t.Take();
  const Bytes m{message, std::min<size_t>(size, length)};
  switch (type) {
    case GNR_MSG_INIT: t.Add("\tINIT: len = %u\n", length); break;
    case GNR_MSG_CONFIGURE:
      t.Add("\tCONFIGURE: len = %u\n", length);
      Walk(m, t, ConfigureItem);
      break;
    case GNR_MSG_LINK_CHANGE: LinkChange(m, t, length); break;
    case GNR_MSG_UPDATE: Walk(m, t, UpdateRecord); break;
    case GNR_MSG_QUERY: Walk(m, t, QueryRecord); break;
    case GNR_MSG_FLUSH: Walk(m, t, FlushRecord); break;
    case GNR_MSG_ERROR: t.Add("\tERROR NOTIFICATION: len = %u\n", length); break;
    case GNR_MSG_INSTANCE_LIST: InstanceList(m, t, length); break;
    default: break;
  }
  return t.Take();
}

void DumpGnrMessage(const uint8_t* message, size_t size) {
  if (cfgAgentLogLevel < LEVEL_DEBUG) return;
  CFGAGENT_LOG(LEVEL_DEBUG, "%1", FormatGnrMessage(message, size));
}

}  // namespace CfgAgent
