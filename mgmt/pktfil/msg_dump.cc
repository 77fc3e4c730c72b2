// The diagnostic text of a message, as the library logs what it sends and
// receives.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "msg_codec.h"

namespace pktfil {
namespace {

constexpr size_t kDumpRoom = 8091;  // characters of the 8092-character buffer
constexpr uint32_t kHexMax = 1024;
constexpr uint32_t kHexPerLine = 16;

struct TypeName {
  uint32_t type;
  const char* name;
};
constexpr TypeName kMsgNames[] = {
    {PKTFIL_G2K_REGISTER_REQUEST, "PKTFIL_G2K_REGISTER_REQUEST"},
    {PKTFIL_G2K_UNREGISTER_NOTIFICATION, "PKTFIL_G2K_UNREGISTER_NOTIFICATION"},
    {PKTFIL_G2K_CREATE_FILTER_REPLY, "PKTFIL_G2K_CREATE_FILTER_REPLY"},
    {PKTFIL_G2K_IOCTL_REQUEST, "PKTFIL_G2K_IOCTL_REQUEST"},
    {PKTFIL_G2K_IOCTL_REPLY, "PKTFIL_G2K_IOCTL_REPLY"},
    {PKTFIL_G2K_INJECT_PACKET, "PKTFIL_G2K_INJECT_PACKET"},
    {PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY, "PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY"},
    {PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY, "PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY"},
    {PKTFIL_G2K_FAULTER_TOKEN, "PKTFIL_G2K_FAULTER_TOKEN"},
    {PKTFIL_G2K_ECHO_REQUEST, "PKTFIL_G2K_ECHO_REQUEST"},
    {PKTFIL_G2K_ECHO_REPLY, "PKTFIL_G2K_ECHO_REPLY"},
    {PKTFIL_K2G_HELLO, "PKTFIL_K2G_HELLO"},
    {PKTFIL_K2G_REGISTER_REPLY, "PKTFIL_K2G_REGISTER_REPLY"},
    {PKTFIL_K2G_CREATE_FILTER_REQUEST, "PKTFIL_K2G_CREATE_FILTER_REQUEST"},
    {PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION, "PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION"},
    {PKTFIL_K2G_IOCTL_REPLY, "PKTFIL_K2G_IOCTL_REPLY"},
    {PKTFIL_K2G_IOCTL_REQUEST, "PKTFIL_K2G_IOCTL_REQUEST"},
    {PKTFIL_K2G_PACKET, "PKTFIL_K2G_PACKET"},
    {PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST, "PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST"},
    {PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST, "PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST"},
    {PKTFIL_K2G_NO_AUTH_NOTIFICATION, "PKTFIL_K2G_NO_AUTH_NOTIFICATION"},
    {PKTFIL_K2G_ECHO_REPLY, "PKTFIL_K2G_ECHO_REPLY"},
    {PKTFIL_K2G_ECHO_REQUEST, "PKTFIL_K2G_ECHO_REQUEST"},
    {PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION, "PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION"},
};
constexpr const char* kTlvNames[PKFT_COUNT] = {
    "PKFT_FILTERID",          "PKFT_MSGID",           "PKFT_STATUS",
    "PKFT_DATA",              "PKFT_FILTER_CONFIG",   "PKFT_REGISTER_REQUEST",
    "PKFT_REGISTER_REPLY",    "PKFT_CREATE_FILTER_REQUEST", "PKFT_STATE_RESTORE_REQUEST",
    "PKFT_REGISTER_REQUEST_FLAGS", "PKFT_REGISTER_REPLY_GRICOM",
};

// Pieces go in while the buffer has room, the last one cut to fit.
class Text {
 public:
  template <class... Args>
  void Add(const char* format, Args... args) {
    char piece[160];
    int n = std::snprintf(piece, sizeof piece, format, args...);
    if (n <= 0 || out_.size() >= kDumpRoom) return;
    out_.append(piece, std::min(size_t(n), std::min(sizeof piece - 1, kDumpRoom - out_.size())));
  }
  void Add(const char* literal) { Add("%s", literal); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void HexDump(Text& t, const uint8_t* bytes, uint32_t length) {
  const uint32_t shown = std::min(length, kHexMax);
  for (uint32_t line = 0; line < shown; line += kHexPerLine) {
    t.Add("%03x: ", line);
    for (uint32_t i = line; i < line + kHexPerLine; ++i) {
      if (i < shown) t.Add("%02x ", bytes[i]);
      else t.Add("   ");
    }
    t.Add("   ");
    for (uint32_t i = line; i < line + kHexPerLine; ++i)
      t.Add("%c", i < shown ? (std::isprint(bytes[i]) ? bytes[i] : '.') : ' ');
    t.Add("\n");
  }
}

template <class T>
int Scalar(const uint8_t* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return int(v);
}

void TlvLines(Text& t, const PktfilMsg* m) {
  for (uint32_t slot = 0; slot < PKFT_COUNT; ++slot) {
    uint32_t len = 0;
    if (const uint8_t* v = Value(m, PKFT_FIRST + slot, &len))
      t.Add("%s @ %ld/%ld\n", kTlvNames[slot], long(v - m->bytes), long(len));
  }
  if (const uint8_t* v = Value(m, PKFT_MSGID)) t.Add("msgId: %d\n", Scalar<uint16_t>(v));
  if (const uint8_t* v = Value(m, PKFT_FILTERID)) t.Add("filterId: %d\n", Scalar<uint32_t>(v));
  if (const uint8_t* v = Value(m, PKFT_STATUS)) t.Add("status: %d\n", Scalar<uint32_t>(v));
}

}  // namespace

std::string MsgTypeName(uint32_t type) {
  for (const TypeName& n : kMsgNames)
    if (n.type == type) return n.name;
  char text[32];
  std::snprintf(text, sizeof text, "unknown(0x%08x)", type);
  return text;
}

std::string DumpMsg(const PktfilMsg* m, uint64_t registrationId, uint64_t tsc) {
  Text t;
  const uint32_t type = MsgType(m), length = MsgLength(m);
  t.Add("Msg %s length=%u id=%llu tsc=%llu\n", MsgTypeName(type).c_str(), length,
        static_cast<unsigned long long>(registrationId), static_cast<unsigned long long>(tsc));
  HexDump(t, m->bytes, length);
  if (!IsPacketType(type)) {
    // The walk sets the pointers of a copy: a dump changes nothing it is shown.
    PktfilMsg* copy = MsgFromBytes({m->bytes, length});
    if (copy != nullptr && ParseMsg(copy)) TlvLines(t, copy);
    else t.Add("failed to parse message\n");
    PktfilFreeMsg(copy);
  }
  t.Add("\n");
  return t.Take();
}

}  // namespace pktfil
