// The store's state as bytes, and the admin requests on it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxk/gns_host.h"
#include "hxk/port_host.h"

namespace hxk::gns {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s = "0x";
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool ParseValue(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 2; i < text.size(); i += 2) {
      char byte[3] = {text[i], text[i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(byte, &end, 16);
      if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return false;
      out->push_back(static_cast<uint8_t>(v));
    }
    return true;
  }
  out->assign(text.begin(), text.end());
  out->push_back(0);
  return true;
}

bool ParsePort(const std::string& target, hxk_PortID* port) {
  if (target.rfind("port:", 0) != 0 || target.size() == 5) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(target.c_str() + 5, &end, 0);
  if (*end != '\0' || v == 0 || v > UINT32_MAX) return false;
  *port = static_cast<hxk_PortID>(v);
  return true;
}

std::string Reply(HXK_ReturnStatus st, const std::string& text = "") {
  if (st == HXK_OK) return text.empty() ? "ok" : "ok " + text;
  const char* name = hxk_StatusName(st);
  return std::string("error ") + (name ? name : "HXK_FAILURE") + " " + text;
}

}  // namespace

std::string Admin(const std::vector<std::string>& words) {
  if (words.empty()) return Reply(HXK_BAD_PARAM, "empty request");
  if (words[0] == "state") {
    if (words.size() != 1) return Reply(HXK_BAD_PARAM, "state takes nothing");
    return Reply(HXK_OK, Hex(Serialize(Snapshot())));
  }
  if (words[0] != "property") return Reply(HXK_NOT_SUPPORTED, "unknown request \"" + words[0] + "\"");
  if (words.size() < 4) return Reply(HXK_BAD_PARAM, "property set|get|clear TARGET KEY [VALUE]");
  const std::string& verb = words[1];
  const std::string& target = words[2];
  const std::string& key = words[3];
  size_t want = verb == "set" ? 5 : 4;
  if ((verb != "set" && verb != "get" && verb != "clear") || words.size() != want)
    return Reply(HXK_BAD_PARAM, "property set TARGET KEY VALUE | get TARGET KEY | clear TARGET KEY");
  hxk_PortID port = 0;
  bool isPort = ParsePort(target, &port);
  if (!isPort && target.rfind("port:", 0) == 0) return Reply(HXK_BAD_PARAM, "bad port \"" + target + "\"");
  if (verb == "set") {
    std::vector<uint8_t> value;
    if (!ParseValue(words[4], &value)) return Reply(HXK_BAD_PARAM, "bad value \"" + words[4] + "\"");
    HXK_ReturnStatus st =
        isPort ? hxk_GNSPortDataSet(port, key.c_str(), value.data(), static_cast<uint32_t>(value.size()),
                                    HXK_GNS_PROP_POLICY)
               : hxk_GNSHostPropSet(target.c_str(), key.c_str(), value.data(), static_cast<uint32_t>(value.size()));
    return Reply(st, st == HXK_OK ? "" : "cannot set " + key + " on " + target);
  }
  if (verb == "clear") {
    HXK_ReturnStatus st = isPort ? hxk_GNSPortDataClear(port, key.c_str())
                                 : hxk_GNSHostPropClear(target.c_str(), key.c_str());
    return Reply(st, st == HXK_OK ? "" : "cannot clear " + key + " on " + target);
  }
  const void* v = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st;
  if (isPort) {
    st = hxk_GNSPortDataGet(port, key.c_str(), &v, &len);
  } else {
    hxk_Portset* ps = hxk::net::Switch::Get().FindPortset(target);
    st = ps ? hxk_GNSPortsetDataGet(ps, key.c_str(), &v, &len, 0) : HXK_ReturnStatus(HXK_NOT_FOUND);
  }
  if (st != HXK_OK) return Reply(st, "no " + key + " on " + target);
  return Reply(HXK_OK, Hex({static_cast<const uint8_t*>(v), len}));
}

}  // namespace hxk::gns
