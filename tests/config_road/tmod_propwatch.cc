// Test module that keeps the history of a few port properties of every
// switch: each write and clean-up of the watched keys, in the order the
// property store made them, is one line
//   "<port hex> set <key> <value hex>" or "<port hex> clear <key>".
// The history is read as the value of the port key "test.propwatch.history"
// of any port (the whole host's history, text with a terminator); a write of
// that key empties it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hxk/gns.h"
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.propwatch#1", HXK_API_NAMESPACE);

namespace {

const char* const kWatched[] = {"com.talvor.vswitch.port.swsec.enabled", "com.talvor.vswitch.port.swsec.security",
                                "com.talvor.common.port.block"};
const char* const kHistoryKey = "test.propwatch.history";

std::mutex g_mutex;
std::string g_history;
hxk_GNSClient g_clients[4] = {};

void Note(hxk_PortID port, const char* what, const char* key, const void* value, uint32_t len) {
  char head[64];
  std::snprintf(head, sizeof head, "%#x %s ", port, what);
  std::string line = std::string(head) + key;
  if (value != nullptr) {
    line += ' ';
    static const char* digits = "0123456789abcdef";
    for (uint32_t i = 0; i < len; ++i) {
      const unsigned char c = static_cast<const unsigned char*>(value)[i];
      line += digits[c >> 4];
      line += digits[c & 15];
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_history += line + "\n";
}

HXK_ReturnStatus WatchSet(hxk_Portset*, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  Note(port, "set", key, value != nullptr ? value : "", len);
  return HXK_OK;
}

void WatchCleanup(hxk_Portset*, hxk_PortID port, const char* key) { Note(port, "clear", key, nullptr, 0); }

HXK_ReturnStatus HistorySet(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_history.clear();
  return HXK_OK;
}

hxk_Bool HistoryPoll(hxk_Portset*, hxk_PortID, const char*, uint32_t* len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *len = static_cast<uint32_t>(g_history.size() + 1);
  return HXK_TRUE;
}

HXK_ReturnStatus HistoryGet(hxk_Portset*, hxk_PortID, const char*, void* buf, uint32_t len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The history may have grown since the poll: what fits.
  const size_t n = std::min<size_t>(g_history.size(), len > 0 ? len - 1 : 0);
  std::memcpy(buf, g_history.data(), n);
  static_cast<char*>(buf)[n] = '\0';
  for (uint32_t i = static_cast<uint32_t>(n) + 1; i < len; ++i) static_cast<char*>(buf)[i] = '\0';
  return HXK_OK;
}

const hxk_GNSPortPropOps kWatchOps = {WatchSet, nullptr, nullptr, WatchCleanup};
const hxk_GNSPortPropOps kHistoryOps = {HistorySet, HistoryGet, HistoryPoll, nullptr};

}  // namespace

int init_module(void) {
  for (int i = 0; i < 3; ++i)
    if (hxk_GNSClientPortRegister(&g_clients[i], nullptr, kWatched[i], &kWatchOps) != HXK_OK) return -1;
  if (hxk_GNSClientPortRegister(&g_clients[3], nullptr, kHistoryKey, &kHistoryOps) != HXK_OK) return -1;
  return 0;
}

void cleanup_module(void) {
  for (hxk_GNSClient& c : g_clients) {
    if (c != nullptr) hxk_GNSClientPortUnregister(c);
    c = nullptr;
  }
}
