// The switch's two uplink lists: the names every host shares and this
// host's ports that carry them.
#include <algorithm>
#include <string>
#include <vector>

#include "switchmgmt/vshxk.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kNames[] = "com.talvor.common.uplinkPorts";
constexpr char kIds[] = "com.talvor.common.host.uplinkPorts";
constexpr char kPortAlias[] = "com.talvor.common.port.alias";

// A list of `size`-byte entries after its count: more than the count alone,
// and exactly the entries it counts.
bool ListShape(const Value& v, uint32_t size, uint32_t* n) {
  return v.size() > 3 && v.Get(n) && v.size() == 4 + uint64_t(*n) * size;
}

HXK_ReturnStatus Pair(const SwitchId& sw, Value* names, Value* ids) {
  HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kNames, names);
  if (st != HXK_OK) return st;
  uint32_t n = 0, m = 0;
  if (!ListShape(*names, VS_UPLINK_PORT_NAME_LEN, &n)) return HXK_FAILURE;
  if ((st = Read(Level::kHost, sw, nullptr, kIds, ids)) != HXK_OK) return st;
  if (!ListShape(*ids, VS_UPLINK_PORT_ID_LEN, &m) || m != n) return HXK_FAILURE;
  const std::vector<uint8_t> copy(names->data(), names->data() + names->size());
  auto* out = reinterpret_cast<VSUplinkPorts*>(names->data());
  const auto* portIds = reinterpret_cast<const VSUplinkPortIds*>(ids->data());
  for (uint32_t i = 0; i < n; ++i) {
    const std::string port(portIds->uplinkPortId[i], strnlen(portIds->uplinkPortId[i], VS_UPLINK_PORT_ID_LEN));
    Value alias;
    if ((st = Read(Level::kPort, sw, port.c_str(), kPortAlias, &alias)) != HXK_OK) return st;
    // The name the port carries is the list entry equal to its alias, its
    // terminating zero included.
    bool found = false;
    for (uint32_t k = 0; k < n && !found; ++k) {
      const char* entry = reinterpret_cast<const char*>(copy.data() + 4 + uint64_t(k) * VS_UPLINK_PORT_NAME_LEN);
      const size_t len = strnlen(entry, VS_UPLINK_PORT_NAME_LEN);
      found = len + 1 == alias.size() && len < VS_UPLINK_PORT_NAME_LEN && std::memcmp(entry, alias.data(), len + 1) == 0;
      if (found) {
        std::memset(out->uplinkPortName[i], 0, VS_UPLINK_PORT_NAME_LEN);
        std::memcpy(out->uplinkPortName[i], entry, len);
      }
    }
    if (!found) return HXK_FAILURE;
  }
  return HXK_OK;
}

constexpr uint32_t kUplinkConnectId = 1;

// The two lists as entries.
struct Lists {
  std::vector<std::string> names, ids;
};

std::vector<uint8_t> Bytes(const std::vector<std::string>& entries, uint32_t size) {
  std::vector<uint8_t> b(4 + entries.size() * size, 0);
  const uint32_t n = static_cast<uint32_t>(entries.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 0; i < entries.size(); ++i)
    std::memcpy(b.data() + 4 + i * size, entries[i].data(), std::min<size_t>(entries[i].size(), size - 1));
  return b;
}

HXK_ReturnStatus WriteList(Level level, const SwitchId& sw, const char* key, const std::vector<std::string>& entries,
                           uint32_t size) {
  if (entries.empty()) return Erase(level, sw, nullptr, key);
  const std::vector<uint8_t> b = Bytes(entries, size);
  return Write(level, sw, nullptr, key, b.data(), uint32_t(b.size()), CONFIG_PROP_TYPE);
}

void RemovePorts(const SwitchId& sw, const std::vector<std::string>& ports) {
  for (const std::string& p : ports) (void)MARROWHXK_PortRemove(sw.id, p.c_str());
}

// Makes the ports, then stores both lists, undoing what came before a failure.
HXK_ReturnStatus Store(const SwitchId& sw, const Lists& l) {
  std::vector<std::string> added;
  HXK_ReturnStatus st = HXK_OK;
  for (const std::string& id : l.ids) {
    if ((st = AddWithDefaults(sw, id.c_str(), kUplinkConnectId, true)) != HXK_OK) {
      RemovePorts(sw, added);
      return st;
    }
    added.push_back(id);
  }
  if ((st = WriteList(Level::kGlobal, sw, kNames, l.names, VS_UPLINK_PORT_NAME_LEN)) != HXK_OK) {
    RemovePorts(sw, added);
    return st;
  }
  if ((st = WriteList(Level::kHost, sw, kIds, l.ids, VS_UPLINK_PORT_ID_LEN)) != HXK_OK) {
    (void)Erase(Level::kGlobal, sw, nullptr, kNames);
    RemovePorts(sw, added);
  }
  return st;
}

std::vector<std::string> Entries(const char* base, uint32_t n, uint32_t size) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(base + uint64_t(i) * size, strnlen(base + uint64_t(i) * size, size));
  return out;
}

// The paired lists as entries; empty ones when the switch has none.
HXK_ReturnStatus ReadPaired(const char* alias, Lists* l) {
  VSUplinkPorts* names = nullptr;
  VSUplinkPortIds* ids = nullptr;
  HXK_ReturnStatus st = VSMARROW_GetSwitchUplinkPorts(alias, &names, &ids);
  if (st == HXK_NOT_FOUND) {
    *l = Lists{};
    return HXK_OK;
  }
  if (st != HXK_OK) return st;
  l->names = Entries(names->uplinkPortName[0], names->nUplinkPorts, VS_UPLINK_PORT_NAME_LEN);
  l->ids = Entries(ids->uplinkPortId[0], ids->nUplinkPorts, VS_UPLINK_PORT_ID_LEN);
  MARROWHXK_DataFree(names);
  MARROWHXK_DataFree(ids);
  return HXK_OK;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetSwitchUplinkPorts(const char* alias, VSUplinkPorts** names, VSUplinkPortIds** ids) {
  if (alias == nullptr || names == nullptr || ids == nullptr) return HXK_BAD_PARAM;
  *names = nullptr;
  *ids = nullptr;
  // The kernel's answer, not the snapshot's: the lists serve switches made since.
  SwitchId sw;
  HXK_ReturnStatus st = VSHXK_MarrowAliasToSwitchId(alias, sw.id);
  if (st != HXK_OK) return st;
  sw.id[sizeof sw.id - 1] = '\0';
  Value n, i;
  if ((st = Pair(sw, &n, &i)) != HXK_OK) return st;
  *names = static_cast<VSUplinkPorts*>(n.Release());
  *ids = static_cast<VSUplinkPortIds*>(i.Release());
  return HXK_OK;
}

HXK_ReturnStatus VSMARROW_ClearSwitchUplinkPorts(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    (void)Erase(Level::kGlobal, sw, nullptr, kNames);
    (void)Erase(Level::kHost, sw, nullptr, kIds);
    return HXK_ReturnStatus(HXK_OK);
  });
}

HXK_ReturnStatus VSMARROW_SetSwitchUplinkPorts(const char* alias, const VSUplinkPorts* names,
                                              const VSUplinkPortIds* ids) {
  if (names == nullptr || ids == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    Lists l{Entries(names->uplinkPortName[0], names->nUplinkPorts, VS_UPLINK_PORT_NAME_LEN),
            Entries(ids->uplinkPortId[0], ids->nUplinkPorts, VS_UPLINK_PORT_ID_LEN)};
    return Store(sw, l);
  });
}

HXK_ReturnStatus SetNumSwitchUplinkPortsByUUID(const char* switchId, uint32_t n) {
  if (switchId == nullptr) return HXK_BAD_PARAM;
  Lists l;
  for (uint32_t i = 0; i < n; ++i) {
    l.names.push_back("uplink" + std::to_string(i));
    l.ids.push_back(l.names.back());
  }
  return Store(Given(switchId), l);
}

HXK_ReturnStatus VSMARROW_AddSwitchUplinkPort(const char* alias, const char* name) {
  if (name == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Lists l;
    HXK_ReturnStatus st = ReadPaired(alias, &l);
    if (st != HXK_OK) return st;
    const std::string id(name, strnlen(name, VS_UPLINK_PORT_ID_LEN - 1));
    for (const std::string& have : l.ids)
      if (have == id) return HXK_EXISTS;
    const std::vector<std::string> before = l.names;
    l.names.emplace_back(name, strnlen(name, VS_UPLINK_PORT_NAME_LEN - 1));
    l.ids.push_back(id);
    if ((st = AddWithDefaults(sw, id.c_str(), kUplinkConnectId, true)) != HXK_OK) return st;
    if ((st = WriteList(Level::kGlobal, sw, kNames, l.names, VS_UPLINK_PORT_NAME_LEN)) != HXK_OK) {
      RemovePorts(sw, {id});
      return st;
    }
    if ((st = WriteList(Level::kHost, sw, kIds, l.ids, VS_UPLINK_PORT_ID_LEN)) != HXK_OK) {
      (void)WriteList(Level::kGlobal, sw, kNames, before, VS_UPLINK_PORT_NAME_LEN);
      RemovePorts(sw, {id});
    }
    return st;
  });
}

HXK_ReturnStatus VSMARROW_RemoveSwitchUplinkPort(const char* alias, const char* portId) {
  if (portId == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Lists l;
    HXK_ReturnStatus st = ReadPaired(alias, &l);
    if (st != HXK_OK) return st;
    Value a;
    if ((st = Read(Level::kPort, sw, portId, kPortAlias, &a)) != HXK_OK) return st;
    const std::string carried(reinterpret_cast<const char*>(a.data()), strnlen(reinterpret_cast<const char*>(a.data()), a.size()));
    const std::string id(portId, strnlen(portId, VS_UPLINK_PORT_ID_LEN));
    auto name = std::find(l.names.begin(), l.names.end(), carried);
    auto port = std::find(l.ids.begin(), l.ids.end(), id);
    if (name == l.names.end() || port == l.ids.end()) return HXK_OK;
    l.names.erase(name);
    l.ids.erase(port);
    HXK_ReturnStatus first = MARROWHXK_PortRemove(sw.id, portId);
    st = WriteList(Level::kGlobal, sw, kNames, l.names, VS_UPLINK_PORT_NAME_LEN);
    if (first == HXK_OK) first = st;
    st = WriteList(Level::kHost, sw, kIds, l.ids, VS_UPLINK_PORT_ID_LEN);
    return first == HXK_OK ? st : first;
  });
}

}  // extern "C"
