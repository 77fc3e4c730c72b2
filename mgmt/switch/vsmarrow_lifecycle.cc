// A switch made with its portset and torn down with it: the portset through
// the system-information shell, the switch in the property store. Making is
// undone step by step when a later step fails.
#include <cstring>
#include <string>

#include "sysprobe_run.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kClass[] = "vswitch";
constexpr uint32_t kDefaultPorts = 128;
constexpr uint32_t kPlainConnectId = 1;
constexpr size_t kAliasMax = 80;
constexpr size_t kPortsetMax = 127;
constexpr char kAliasKey[] = "com.talvor.common.alias";
constexpr char kVersionKey[] = "com.talvor.common.version";
constexpr char kOpaqueKey[] = "com.talvor.common.opaqueMarrow";
constexpr char kPortsetKey[] = "com.talvor.common.host.portset";
// A derived id spells the alias's first 15 characters (16 bytes with the
// zero fill) as hex pairs, a dash after the eighth.
constexpr size_t kIdSourceLen = 16;
constexpr size_t kIdDashAfter = 8;

SwitchId DerivedId(const char* alias) {
  char source[kIdSourceLen] = {};
  std::memcpy(source, alias, strnlen(alias, kIdSourceLen - 1));
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < kIdSourceLen; ++i) {
    const auto b = static_cast<uint8_t>(source[i]);
    id += kHex[b >> 4];
    id += kHex[b & 15];
    if (i + 1 < kIdSourceLen) id += i + 1 == kIdDashAfter ? '-' : ' ';
  }
  return Given(id.c_str());
}

bool CreatePortset(const std::string& portset, uint32_t ports) {
  return ProbeOk({"/bin/sysprobe", {"-e", "set", "/net/create", portset, std::to_string(ports) + "\n", kClass}, false,
                  0, true});
}

bool DestroyPortset(const std::string& portset) {
  return ProbeOk({"/bin/sysprobe", {"-e", "set", PortsetNode(portset, "destroy"), "destroy"}, false, 0, true});
}

HXK_ReturnStatus WriteFacts(const SwitchId& sw, const char* alias, const std::string& portset, uint32_t version,
                            bool opaque) {
  HXK_ReturnStatus st = WriteText(Level::kGlobal, sw, nullptr, kAliasKey, alias);
  if (st == HXK_OK) st = Write(Level::kGlobal, sw, nullptr, kVersionKey, &version, sizeof version, CONFIG_PROP_TYPE);
  if (st == HXK_OK) st = WriteText(Level::kGlobal, sw, nullptr, kOpaqueKey, opaque ? "true" : "false");
  if (st == HXK_OK) st = WriteText(Level::kHost, sw, nullptr, kPortsetKey, portset.c_str());
  return st;
}

HXK_ReturnStatus AddPorts(const SwitchId& sw, uint32_t numUplinks, uint32_t numPlainPorts) {
  HXK_ReturnStatus st = numUplinks ? SetNumSwitchUplinkPortsByUUID(sw.id, numUplinks) : HXK_ReturnStatus(HXK_OK);
  for (uint32_t i = 0; st == HXK_OK && i < numPlainPorts; ++i)
    st = AddWithDefaults(sw, ("port" + std::to_string(i)).c_str(), kPlainConnectId, false);
  return st;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_CreateVSwitch(const char* alias, const char* switchId, const char* portset, uint32_t version,
                                        bool opaque, uint32_t numPorts, uint32_t numUplinks, uint32_t numPlainPorts) {
  if (alias == nullptr || *alias == '\0' || std::strlen(alias) > kAliasMax) return HXK_BAD_PARAM;
  const SwitchId sw = switchId ? Given(switchId) : DerivedId(alias);
  const std::string ps = portset ? portset : alias;
  // The name becomes a node path and an argument of the shell tool.
  if (sw.id[0] == '\0' || ps.size() > kPortsetMax || !SafeNodeName(ps)) return HXK_BAD_PARAM;
  const uint32_t ports = numPorts ? numPorts : kDefaultPorts;
  if (!CreatePortset(ps, ports)) return HXK_FAILURE;
  HXK_ReturnStatus st = MARROWHXK_SwitchAdd(sw.id, kClass, ports, version);
  if (st != HXK_OK) {
    DestroyPortset(ps);
    return st;
  }
  st = WriteFacts(sw, alias, ps, version, opaque);
  if (st == HXK_OK) st = MARROWHXK_SwitchAssociate(sw.id);
  if (st != HXK_OK) {
    MARROWHXK_SwitchRemove(sw.id);
    DestroyPortset(ps);
    return st;
  }
  if ((st = AddPorts(sw, numUplinks, numPlainPorts)) != HXK_OK) {
    MARROWHXK_SwitchDissociate(sw.id);
    MARROWHXK_SwitchRemove(sw.id);
    DestroyPortset(ps);
  }
  return st;
}

HXK_ReturnStatus VSMARROW_DestroyVSwitch(const char* alias) {
  std::string portset;
  SwitchId sw;
  HXK_ReturnStatus st = NodePortsetOf(alias, &portset);
  if (st == HXK_OK) st = Resolve(alias, &sw);
  if (st == HXK_OK) st = MARROWHXK_SwitchDissociate(sw.id);
  if (st == HXK_OK) st = MARROWHXK_SwitchRemove(sw.id);
  if (st != HXK_OK) return st;
  return DestroyPortset(portset) ? HXK_OK : HXK_FAILURE;
}

}  // extern "C"
