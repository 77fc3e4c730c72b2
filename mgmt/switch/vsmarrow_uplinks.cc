// The switch's two uplink lists: the names every host shares and this
// host's ports that carry them.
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

}  // extern "C"
