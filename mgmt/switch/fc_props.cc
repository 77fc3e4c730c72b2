// The switch properties that turn the flow cache on per port and per
// portset, and the texts the tools print for them.
#include "switchmgmt/flowcache.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

// This key is used at port level and holds a uint32_t direction. The two portset keys below are
// used at host level, where FC_MARROWHXKHostDataSet writes the text "true".
constexpr char kPortEnabled[] = "com.talvor.net.port.fc.enabled";
constexpr char kPortsetEnabled[] = "com.talvor.net.portset.fc.enabled";
constexpr char kMcastEnabled[] = "com.talvor.net.portset.fc.mcast.enabled";
constexpr size_t kQueryIdLen = 64;
// The query is handed to the device as raw bytes, so a change in its size must stop the build.
static_assert(sizeof(FCVSIOCtlQuery) == 176);

// Only the lookup's status matters; the name it writes is thrown away.
bool PortsetKnown(const char* alias) {
  char portset[128];
  return alias != nullptr && MarrowAliasToPortsetName(alias, portset) == HXK_OK;
}

// The key's presence decides, not its value. Any failed read, a missing key included, gives the
// off text, while an alias without a portset gives its own message.
const char* PortsetStatus(const char* alias, const char* key, const char* on, const char* off) {
  if (!PortsetKnown(alias)) return "Invalid marrow";
  return FC_MARROWHXKHostDataGet(alias, key) == HXK_OK ? on : off;
}

}  // namespace

extern "C" {

// Asks the device for the state rather than reading the stored property. Each result, errors
// included, is a string literal that the caller must not free.
const char* FC_GetFlowCacheEnabled(const char* alias, const char* portId) {
  if (alias == nullptr) return "Invalid marrow name";
  if (portId == nullptr) return "Invalid port";
  SwitchId sw;
  if (Resolve(alias, &sw) != HXK_OK) return "Switch not found";
  FCVSIOCtlQuery q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.gnsId, sw.id, kQueryIdLen);
  // Copying at most one byte less than the field leaves the last zero from memset as terminator; a
  // longer port id is cut.
  std::memcpy(q.zvPortId, portId, strnlen(portId, sizeof q.zvPortId - 1));
  uint32_t dir = 0;
  VSIOCtlData d{uint32_t(sizeof q), uint32_t(sizeof dir), reinterpret_cast<uint64_t>(&q), reinterpret_cast<uint64_t>(&dir)};
  if (HXKIoctl(FC_DEVICE_PATH, FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, &d) != HXK_OK) return "Failed";
  switch (dir) {
    case FC_PORT_DISABLE:
      return "FlowCache disabled";
    case FC_PORT_ENABLE_DIR_INGRESS:
      return "FlowCache Enabled Ingress";
    case FC_PORT_ENABLE_DIR_EGRESS:
      return "FlowCache Enabled Egress";
    // Any value other than the three above counts as enabled, with no direction named.
    default:
      return "FlowCache Enabled";
  }
}

// *value is written only on HXK_OK; after a failure it keeps what the caller had there.
HXK_ReturnStatus FC_MARROWHXKPortDataGet(const char* alias, const char* portId, void** value) {
  if (value == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kPortEnabled, &v);
    if (st == HXK_OK) *value = v.Release();
    return st;
  });
}

// Disabling erases the property instead of storing FC_PORT_DISABLE; other directions are written
// as four bytes. The erase's status is returned as it comes, without the AbsentIsOk step of the
// host setter.
HXK_ReturnStatus FC_MARROWHXKPortDataSet(const char* alias, const char* portId, const uint32_t* dir) {
  if (dir == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    if (*dir == FC_PORT_DISABLE) return Erase(Level::kPort, sw, portId, kPortEnabled);
    return Write(Level::kPort, sw, portId, kPortEnabled, dir, sizeof *dir, CONFIG_PROP_TYPE);
  });
}

// The value read is dropped with the local, so callers learn only whether the read succeeded.
// PortsetStatus builds its on or off answer on that.
HXK_ReturnStatus FC_MARROWHXKHostDataGet(const char* alias, const char* key) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    Value v;
    return Read(Level::kHost, sw, nullptr, key, &v);
  });
}

// Enabling writes a text and disabling removes the key, which matches the presence test in
// PortsetStatus; storing "false" would still read as enabled.
HXK_ReturnStatus FC_MARROWHXKHostDataSet(const char* alias, const char* key, hxk_Bool enable) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    if (enable) return WriteText(Level::kHost, sw, nullptr, key, "true");
    return AbsentIsOk(Erase(Level::kHost, sw, nullptr, key));
  });
}

const char* FC_GetPortsetStatus(const char* alias) {
  return PortsetStatus(alias, kPortsetEnabled, "FlowCache Enabled on MARROW", "Flowcache Disabled on MARROW");
}

const char* FC_GetPortsetMcastStatus(const char* alias) {
  return PortsetStatus(alias, kMcastEnabled, "Multicast FlowCache Enabled on MARROW",
                       "Multicast Flowcache Disabled on MARROW");
}

// An alias with no known portset is ignored silently, and the setter's status is dropped too.
void FC_SetHostProp(const char* alias, const char* key, hxk_Bool enable) {
  if (PortsetKnown(alias)) (void)FC_MARROWHXKHostDataSet(alias, key, enable);
}

// A null port id is turned away first, before the alias lookup; as above, the caller gets no
// status.
void FC_SetPortProp(const char* alias, const char* portId, FC_MARROWPortEnableDir dir) {
  if (portId != nullptr && PortsetKnown(alias)) (void)FC_MARROWHXKPortDataSet(alias, portId, &dir);
}

}  // extern "C"
