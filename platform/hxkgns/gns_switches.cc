// Distributed switches joining and leaving the host (see hxk/gns_host.h):
// a switch added by id, its properties kept here until it takes its portset,
// handed to the store then and taken back when it leaves.
#include <cstring>
#include <map>
#include <mutex>

#include "hxk/gns_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace hxk::gns {
namespace {

constexpr char kPortsetKey[] = "com.talvor.common.host.portset";
constexpr char kAliasKey[] = "com.talvor.common.alias";

struct SwitchRecord {
  std::string className;
  uint32_t numPorts = 0;
  uint32_t version = 0;
  std::string portset;  // empty while not associated
  // Its properties while not associated, by level, key sorted.
  std::map<std::string, Prop> host, global;
};

struct Switches {
  Switches() = default;
  explicit Switches(hxk::Host&) {}
  std::mutex mu;
  std::map<std::string, SwitchRecord> byId;
};

Switches& W() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<Switches>();
  static Switches none;
  return none;
}

std::map<std::string, Prop>& LevelOf(SwitchRecord& r, Level level) { return level == Level::kHost ? r.host : r.global; }

// A text property as stored, without its terminator; empty for none.
std::string TextOf(const std::map<std::string, Prop>& props, const char* key) {
  auto p = props.find(key);
  if (p == props.end()) return {};
  const auto& v = p->second.value;
  return std::string(v.begin(), v.end()).c_str();
}

hxk_Portset* PortsetOfId(const std::string& gnsId) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByGNSID(gnsId.c_str(), 0, &ps) != HXK_OK) return nullptr;
  hxk_PortsetRelease(ps);
  return ps;
}

// A switch the host was configured with: associated, with no record yet.
SwitchRecord RecordOf(hxk_Portset* ps) {
  SwitchRecord r;
  char text[256] = "";
  if (hxk_PortsetLookupGNSClassName(ps, text, sizeof text) == HXK_OK) r.className = text;
  hxk_PortsetLookupGNSVersion(ps, &r.version);
  r.numPorts = hxk_PortsetSize(ps);
  r.portset = hxk_PortsetName(ps);
  return r;
}

bool HasConnectedZVPorts(hxk_Portset* ps) {
  bool any = false;
  hxk_PortsetForAllPorts(
      ps,
      [](hxk_Portset*, hxk_PortID port, void* data) {
        char zv[HXK_GNS_PORT_ID_LEN] = "";
        if (hxk_PortLookupGNSPortID(port, zv, sizeof zv) == HXK_OK) *static_cast<bool*>(data) = true;
        return HXK_ReturnStatus(HXK_OK);
      },
      &any);
  return any;
}

void Unbind(hxk_Portset* ps) { hxk::net::Switch::Get().SetPortsetSwitch(ps, {}); }

// The record's properties handed to the bound portset's store, each through
// its clients; the first refusal is returned and what was handed taken back.
HXK_ReturnStatus HandOver(const SwitchRecord& r, const std::string& portset) {
  for (Level level : {Level::kHost, Level::kGlobal}) {
    for (const auto& [key, p] : level == Level::kHost ? r.host : r.global) {
      HXK_ReturnStatus st = SetSwitchProp(level, portset, key, p.value, p.type);
      if (st == HXK_OK) continue;
      std::vector<Prop> host, global;
      TakeSwitchProps(portset, &host, &global);
      return st;
    }
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus AddSwitch(const std::string& gnsId, const std::string& className, uint32_t numPorts,
                           uint32_t version) {
  if (gnsId.empty() || gnsId.size() >= HXK_GNS_ID_LEN || className.empty()) return HXK_BAD_PARAM;
  if (PortsetOfId(gnsId) != nullptr) return HXK_EXISTS;
  Switches& w = W();
  std::lock_guard<std::mutex> g(w.mu);
  SwitchRecord r;
  r.className = className;
  r.numPorts = numPorts;
  r.version = version;
  return w.byId.emplace(gnsId, std::move(r)).second ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_EXISTS);
}

HXK_ReturnStatus AssociateSwitch(const std::string& gnsId) {
  Switches& w = W();
  SwitchRecord r;
  {
    std::lock_guard<std::mutex> g(w.mu);
    auto it = w.byId.find(gnsId);
    if (it == w.byId.end()) return PortsetOfId(gnsId) ? HXK_EXISTS : HXK_NOT_FOUND;
    if (!it->second.portset.empty()) return HXK_EXISTS;
    r = it->second;
  }
  const std::string alias = TextOf(r.global, kAliasKey);
  std::string name = TextOf(r.host, kPortsetKey);
  if (name.empty()) name = alias.empty() ? gnsId : alias;
  hxk_Portset* ps = hxk::net::Switch::Get().FindPortset(name);
  if (ps == nullptr) return HXK_NOT_FOUND;
  char bound[HXK_GNS_ID_LEN] = "";
  if (hxk_PortsetLookupGNSID(ps, bound, sizeof bound) == HXK_OK) return HXK_BUSY;
  hxk::net::PortsetOptions facts;
  facts.gnsId = gnsId;
  facts.alias = alias;
  facts.version = r.version;
  facts.gnsClassName = r.className;
  hxk::net::Switch::Get().SetPortsetSwitch(ps, facts);
  HXK_ReturnStatus st = HandOver(r, name);
  if (st != HXK_OK) {
    Unbind(ps);
    return st;
  }
  std::lock_guard<std::mutex> g(w.mu);
  SwitchRecord& kept = w.byId[gnsId];
  kept.portset = name;
  kept.host.clear();
  kept.global.clear();
  return HXK_OK;
}

HXK_ReturnStatus DissociateSwitch(const std::string& gnsId) {
  hxk_Portset* ps = PortsetOfId(gnsId);
  if (ps == nullptr) return HXK_NOT_FOUND;
  if (HasConnectedZVPorts(ps)) return HXK_BUSY;
  SwitchRecord taken = RecordOf(ps);
  std::vector<Prop> host, global;
  TakeSwitchProps(taken.portset, &host, &global);
  Unbind(ps);
  Switches& w = W();
  std::lock_guard<std::mutex> g(w.mu);
  auto [it, made] = w.byId.emplace(gnsId, taken);
  SwitchRecord& r = it->second;
  r.portset.clear();
  for (Prop& p : host) r.host[p.key] = std::move(p);
  for (Prop& p : global) r.global[p.key] = std::move(p);
  return HXK_OK;
}

HXK_ReturnStatus RemoveSwitch(const std::string& gnsId) {
  if (PortsetOfId(gnsId) != nullptr) return HXK_BUSY;
  Switches& w = W();
  {
    std::lock_guard<std::mutex> g(w.mu);
    if (w.byId.erase(gnsId) == 0) return HXK_NOT_FOUND;
  }
  DropZVPorts(gnsId);
  return HXK_OK;
}

HXK_ReturnStatus SetAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key,
                                    std::span<const uint8_t> value, uint32_t type) {
  if (key.empty() || key.size() >= 256) return HXK_BAD_PARAM;
  Switches& w = W();
  std::lock_guard<std::mutex> g(w.mu);
  auto it = w.byId.find(gnsId);
  if (it == w.byId.end() || !it->second.portset.empty()) return HXK_NOT_FOUND;
  LevelOf(it->second, level)[key] = {key, type, {value.begin(), value.end()}};
  return HXK_OK;
}

HXK_ReturnStatus ClearAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key) {
  Switches& w = W();
  std::lock_guard<std::mutex> g(w.mu);
  auto it = w.byId.find(gnsId);
  if (it == w.byId.end() || !it->second.portset.empty()) return HXK_NOT_FOUND;
  return LevelOf(it->second, level).erase(key) ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

HXK_ReturnStatus GetAddedSwitchProp(Level level, const std::string& gnsId, const std::string& key,
                                    std::vector<uint8_t>* value) {
  Switches& w = W();
  std::lock_guard<std::mutex> g(w.mu);
  auto it = w.byId.find(gnsId);
  if (it == w.byId.end() || !it->second.portset.empty()) return HXK_NOT_FOUND;
  auto& props = LevelOf(it->second, level);
  auto p = props.find(key);
  if (p == props.end()) return HXK_NOT_FOUND;
  *value = p->second.value;
  return HXK_OK;
}

}  // namespace hxk::gns
