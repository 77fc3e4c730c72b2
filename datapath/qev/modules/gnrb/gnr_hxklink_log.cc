// The message log of the extended log: every inbound message in lines of
// 16 bytes, then a summary naming its type and, for UPDATE, FLUSH and
// Query, each TLV by the labels the tools know.
#include <cctype>
#include <cstdio>

#include "gnr_hxklink.h"

namespace {

constexpr uint32_t kSummaryLen = 4096;

const char* TypeLabel(uint16_t type) {
  switch (type) {
    case kCpMsgInit: return "INIT";
    case kCpMsgConfigure: return "CONFIGURE";
    case kCpMsgLinkChange: return "LINK CHANGE";
    case kCpMsgUpdate: return "UPDATE";
    case kCpMsgQuery: return "Query";
    case kCpMsgFlush: return "FLUSH";
    case kCpMsgError: return "ERROR NOTIFICATION";
    case kCpMsgInstanceList: return "GNR INSTANCE LIST";
    case kCpMsgQraLinkChange: return "QRA LINK CHANGE";
    case kCpMsgLocaleId: return "LOCLAE ID";
    default: return nullptr;
  }
}

const char* UpdateLabel(uint16_t type) {
  switch (type) {
    case kTlvInstanceReport: return "INSTANCE REPORT";
    case kTlvLif: return "LIF UPDATE";
    case kTlvRoute: return "ROUTE UPDATE";
    case kTlvLifDi: return "LIF DI UPDATE";
    case kTlvLifIp: return "LIF IP UPDATE";
    case kTlvLifStatus: return "LIF Status Change";
    case kTlvConnection: return "CONNECTION UPDATE";
    case kTlvBridgeFdb: return "BRIDGE FDB UPDATE";
    case kTlvTunable: return "Tunable UPDATE";
    case kTlvRouteNh: return "ROUTE NH UPDATE";
    case kTlvDhcp: return "DHCP UPDATE";
    case kTlvPmac: return "PMAC INFO UPDATE";
    case kTlvGenNumber: return "Gen Number UPDATE";
    case kTlvArp: return "ARP UPDATE";
    case kTlvGlobal: return "GLOBAL UPDATE";
    case kTlvDadStatus: return "DAD Status Update";
    case kTlvMcast: return "Mcast UPDATE";
    case kTlvPrefixList: return "PREFIX LIST UPDATE";
    default: return nullptr;
  }
}

// Appends while everything fits; the first piece that does not ends it.
struct Summary {
  char* out;
  uint32_t size, used = 0;
  bool full = false;
  void Add(const char* fmt, ...) HXK_PRINTF(2, 3) {
    if (full) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(out + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<uint32_t>(n) >= size - used) {
      out[used] = 0;
      full = true;
      return;
    }
    used += static_cast<uint32_t>(n);
  }
};

void AddTlv(Summary* s, uint16_t msgType, uint16_t type, const GnrCpView& tlv) {
  if (msgType == kCpMsgFlush) {
    if (type == kTlvFlush)
      s->Add("\tGNR FLUSH: len = %u\n", tlv.len);
    else
      s->Add("\tFLUSH: unsupported data type %u, len %u", type, tlv.len);
    return;
  }
  if (msgType == kCpMsgQuery) {
    s->Add("\tQuery: unsupported data type %u, len %u", type, tlv.len);
    return;
  }
  const char* label = UpdateLabel(type);
  if (label == nullptr) {
    s->Add("\tUpdate: unsupported data type %u, len %u", type, tlv.len);
    return;
  }
  s->Add("\t%s: len = %u\n", label, tlv.len);
  uint32_t id;
  if (type == kTlvRoute && tlv.Fits(8, 4) && tlv.Be32At(4, &id)) {
    s->Add("\tGnr Id: 0x%x\n", id);
    s->Add("\tNum of removed entries: %u\n", (tlv.p[8] << 8) | tlv.p[9]);
    s->Add("\tNum of added entries: %d\n\n", (tlv.p[10] << 8) | tlv.p[11]);
  }
}

}  // namespace

void GnrCpMsgSummary(const uint8_t* msg, uint32_t len, char* out, uint32_t size) {
  Summary s{out, size};
  out[0] = 0;
  const GnrCpView view{msg, len};
  const GnrCpHdr* h = view.At<GnrCpHdr>();
  if (h == nullptr) return;
  const uint16_t type = Be16(h->type);
  const char* label = TypeLabel(type);
  if (label == nullptr) return;
  s.Add("\t%s: len = %u\n", label, len);
  if (type != kCpMsgUpdate && type != kCpMsgFlush && type != kCpMsgQuery) return;
  for (uint32_t off = kCpHdrLen; off < len;) {
    const GnrCpHdr* t = view.At<GnrCpHdr>(off);
    if (t == nullptr) return;
    const uint16_t tlen = Be16(t->length);
    if (tlen < kCpHdrLen || !view.Fits(off, tlen)) return;
    AddTlv(&s, type, Be16(t->type), GnrCpView{msg + off, tlen});
    off += tlen;
  }
}

void GnrCpMsgLog(const uint8_t* msg, uint32_t len) {
  for (uint32_t off = 0; off < len; off += 16) {
    char hex[49], text[17];
    std::memset(hex, ' ', 48);
    hex[48] = 0;
    const uint32_t n = std::min<uint32_t>(16, len - off);
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(hex + 3 * i, 4, "%02x ", msg[off + i]);
      text[i] = std::isprint(msg[off + i]) ? static_cast<char>(msg[off + i]) : '.';
    }
    if (n < 16) hex[3 * n] = ' ';
    text[n] = 0;
    GNR_LOG(1, "%s: %s %s", "GNR Internal Message:", hex, text);
  }
  static char summary[kSummaryLen];  // one receive path
  GnrCpMsgSummary(msg, len, summary, sizeof summary);
  if (summary[0] != 0) GNR_LOG(1, "CP:%s", summary);
}
