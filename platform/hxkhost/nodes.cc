/*
 * Answers node requests by mapping a slash-separated path onto the switch's portsets and their
 * uplinks. Admin splits the path and passes it to Get, List or Set, which compare it with the
 * shapes they know and return one line starting with ok or error. A portset's MTU is read from and
 * written to the switch itself. An uplink's MTU is kept in uplinkMtu_ by uplink name, and until
 * one is set there the uplink reports its portset's.
 */
#include "platform/hxkhost/nodes.h"

#include <charconv>

#include "hxk/port.h"
#include "hxk/port_host.h"
#include "hxk/status.h"

namespace hxk {
namespace {

using Path = std::vector<std::string>;

std::string Error(HXK_ReturnStatus status, const std::string& text) {
  return std::string("error ") + hxk_StatusName(status) + " " + text;
}

// "/net//pNics/x/mtu" -> {net, pNics, x, mtu}; false for a relative path.
bool SplitPath(const std::string& text, Path* out) {
  if (text.empty() || text[0] != '/') return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    // Empty pieces are skipped, so a trailing slash changes nothing, and "/" alone gives an empty
    // path, which matches no node.
    if (end > at) out->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

bool ParseCount(std::string text, uint32_t* out) {
  // The create command's count comes with the line feed the tool was given.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be digits: "1500x" stops at the x and fails, though out then already holds
  // 1500. 4294967296 does not fit 32 bits and fails too, as does a sign or a leading blank.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Tests the shape /net/portsets/NAME/leaf only. Whether the portset exists is for the caller to
// look up from p[2].
bool IsPortsetNode(const Path& p, const char* leaf) {
  return p.size() == 4 && p[0] == "net" && p[1] == "portsets" && p[3] == leaf;
}

bool IsUplinkMtu(const Path& p) { return p.size() == 4 && p[0] == "net" && p[1] == "pNics" && p[3] == "mtu"; }

// The portset whose uplink port has that name, or null.
hxk_Portset* PortsetOfUplink(const std::string& name) {
  // If uplinks in two portsets share the name, the first portset in the switch's order wins.
  for (hxk_Portset* ps : net::Switch::Get().Portsets())
    for (const net::PortInfo& port : net::Switch::Get().Ports(ps))
      if (port.uplink && port.name == name) return ps;
  return nullptr;
}

}  // namespace

std::string Nodes::Admin(const std::vector<std::string>& words) {
  Path path;
  if (words.size() < 3 || !SplitPath(words[2], &path)) return Error(HXK_BAD_PARAM, "node get|set|ls PATH [VALUE ...]");
  if (words[1] == "get" && words.size() == 3) return Get(path);
  if (words[1] == "ls" && words.size() == 3) return List(path);
  // Everything after the path is a value: "node set /net/create ps1 64 vswitch" passes ps1, 64 and
  // vswitch.
  if (words[1] == "set" && words.size() > 3) return Set(path, {words.begin() + 3, words.end()});
  return Error(HXK_BAD_PARAM, "node get|set|ls PATH [VALUE ...]");
}

std::string Nodes::Get(const Path& path) {
  uint32_t mtu = 0;
  if (IsPortsetNode(path, "mtu")) {
    hxk_Portset* ps = net::Switch::Get().FindPortset(path[2]);
    if (ps == nullptr) return Error(HXK_NOT_FOUND, "no portset " + path[2]);
    hxk_PortsetGetMTU(ps, &mtu);
    return "ok " + std::to_string(mtu);
  }
  if (IsUplinkMtu(path)) {
    // The uplink must exist now, even if a value is stored for its name. Nothing here erases that
    // value, so it shows again once an uplink of that name is back.
    hxk_Portset* ps = PortsetOfUplink(path[2]);
    if (ps == nullptr) return Error(HXK_NOT_FOUND, "no uplink " + path[2]);
    auto it = uplinkMtu_.find(path[2]);
    if (it == uplinkMtu_.end()) hxk_PortsetGetMTU(ps, &mtu);
    return "ok " + std::to_string(it == uplinkMtu_.end() ? mtu : it->second);
  }
  return Error(HXK_NOT_FOUND, "no node to get there");
}

std::string Nodes::List(const Path& path) {
  if (!IsPortsetNode(path, "uplinks")) return Error(HXK_NOT_FOUND, "no list there");
  hxk_Portset* ps = net::Switch::Get().FindPortset(path[2]);
  if (ps == nullptr) return Error(HXK_NOT_FOUND, "no portset " + path[2]);
  std::string out = "ok";
  // Each name ends in a slash, as in "ok uplink0/ uplink1/"; a portset without uplinks gives a
  // bare "ok".
  for (const net::PortInfo& port : net::Switch::Get().Ports(ps))
    if (port.uplink) out += " " + port.name + "/";
  return out;
}

std::string Nodes::Set(const Path& path, const std::vector<std::string>& values) {
  uint32_t n = 0;
  // Create and destroy are matched before the single-number check further down, which would refuse
  // create's three values.
  if (path == Path{"net", "create"}) {
    if (values.size() != 3 || !ParseCount(values[1], &n) || n == 0)
      return Error(HXK_BAD_PARAM, "create needs PORTSET COUNT CLASS");
    // The name becomes a node of its own.
    if (values[0].find('/') != std::string::npos) return Error(HXK_BAD_PARAM, "a portset name holds no '/'");
    // Refusing a taken name keeps the lookups by name in this file unambiguous.
    if (net::Switch::Get().FindPortset(values[0]) != nullptr) return Error(HXK_EXISTS, "portset " + values[0] + " exists");
    net::PortsetOptions o;
    o.name = values[0];
    o.className = values[2];
    o.size = n;
    net::Switch::Get().CreatePortset(o);
    return "ok";
  }
  if (IsPortsetNode(path, "destroy")) {
    hxk_Portset* ps = net::Switch::Get().FindPortset(path[2]);
    if (ps == nullptr) return Error(HXK_NOT_FOUND, "no portset " + path[2]);
    // Connected ports belong to their back ends; they go first.
    if (!net::Switch::Get().Ports(ps).empty()) return Error(HXK_BUSY, "portset " + path[2] + " has ports");
    net::Switch::Get().DestroyPortset(ps);
    return "ok";
  }
  // From here on each settable node takes one nonzero number. The value is checked before the
  // path, so a bad number on an unknown path is reported as a bad parameter, not as a missing
  // node.
  if (values.size() != 1 || !ParseCount(values[0], &n) || n == 0) return Error(HXK_BAD_PARAM, "set needs one MTU");
  if (IsPortsetNode(path, "mtu")) {
    hxk_Portset* ps = net::Switch::Get().FindPortset(path[2]);
    if (ps == nullptr) return Error(HXK_NOT_FOUND, "no portset " + path[2]);
    net::Switch::Get().SetPortsetMTU(ps, n);
    return "ok";
  }
  if (IsUplinkMtu(path)) {
    if (PortsetOfUplink(path[2]) == nullptr) return Error(HXK_NOT_FOUND, "no uplink " + path[2]);
    // Replaces any earlier value for this uplink; the portset's own MTU is left as it is.
    uplinkMtu_[path[2]] = n;
    return "ok";
  }
  return Error(HXK_NOT_FOUND, "no node to set there");
}

}  // namespace hxk
