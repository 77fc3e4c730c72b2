// The switch snapshot: the host's state bytes read into this process. Its
// handles stay valid until the next reset or load.
#include <algorithm>
#include <cstring>
#include <memory>

#include "gns/gns_public.h"
#include "gns/state.h"

struct MarrowData {
  hxk::gns::Prop prop;
};

struct MarrowPort {
  std::string zvPortId;
  uint32_t type = MARROWPORT_TYPE_ACTIVE;
  std::vector<MarrowData> data;
};

struct MarrowSwitch {
  hxk::gns::SwitchState state;
  std::string id;     // at least 64 bytes, zero-filled past the id
  std::string alias;  // its global alias property, else the switch's name
  std::vector<MarrowData> host, global;
  std::vector<MarrowPort> ports;  // zvPorts added, then those connected
};

namespace {

constexpr char kAliasKey[] = "com.talvor.common.alias";
constexpr size_t kSwitchIdRoom = 64;

std::vector<std::unique_ptr<MarrowSwitch>> g_switches;

std::unique_ptr<MarrowSwitch> Load(hxk::gns::SwitchState&& st) {
  auto sw = std::make_unique<MarrowSwitch>();
  sw->id = st.gnsId;
  if (sw->id.size() < kSwitchIdRoom) sw->id.resize(kSwitchIdRoom, '\0');
  for (auto& p : st.props) sw->host.push_back({p});
  for (auto& p : st.global) sw->global.push_back({p});
  sw->alias = st.alias;
  for (auto& d : sw->global)
    if (d.prop.key == kAliasKey) sw->alias.assign(d.prop.value.begin(),
                                                  std::find(d.prop.value.begin(), d.prop.value.end(), '\0'));
  // A connected zvPort is listed once, with its data.
  for (auto& p : st.ports) {
    if (p.zvPortId.empty()) continue;
    MarrowPort port;
    port.zvPortId = p.zvPortId;
    for (auto& d : p.data) port.data.push_back({d});
    sw->ports.push_back(std::move(port));
  }
  for (auto& z : st.zvPorts)
    if (std::none_of(sw->ports.begin(), sw->ports.end(), [&](const MarrowPort& p) { return p.zvPortId == z; }))
      sw->ports.push_back(MarrowPort{z, MARROWPORT_TYPE_ACTIVE, {}});
  sw->state = std::move(st);
  return sw;
}

MarrowSwitch* ById(const char* switchId) {
  if (switchId == nullptr) return nullptr;
  for (auto& sw : g_switches)
    if (sw->state.gnsId == switchId) return sw.get();
  return nullptr;
}

int Lookup(std::vector<MarrowData>& props, const char* key, MarrowData** data) {
  if (key == nullptr || data == nullptr) return -1;
  for (auto& d : props)
    if (d.prop.key == key) {
      *data = &d;
      return 0;
    }
  return -1;
}

template <class Item, class Fn>
void Walk(std::vector<Item>& items, Fn fn, void* context) {
  if (fn == nullptr) return;
  for (auto& item : items)
    if (fn(&item, context)) return;
}
}  // namespace

extern "C" {

HXK_ReturnStatus MarrowState_ConfigReset(void) {
  g_switches.clear();
  return HXK_OK;
}

HXK_ReturnStatus MarrowState_ConfigDeserialize(const void* buffer, uint32_t length) {
  g_switches.clear();
  if (buffer == nullptr && length != 0) return HXK_BAD_PARAM;
  hxk::gns::State state;
  if (!hxk::gns::Deserialize({static_cast<const uint8_t*>(buffer), length}, &state, nullptr)) return HXK_BAD_PARAM;
  for (auto& st : state.switches) g_switches.push_back(Load(std::move(st)));
  return HXK_OK;
}

MarrowSwitch* MarrowState_SwitchFindByAlias(const char* alias) {
  if (alias == nullptr) return nullptr;
  for (auto& sw : g_switches)
    if (sw->alias == alias) return sw.get();
  return nullptr;
}

void MarrowState_SwitchForEach(MarrowSwitchFn fn, void* context) {
  if (fn == nullptr) return;
  for (auto& sw : g_switches)
    if (fn(sw.get(), context)) return;
}

MarrowPort* MarrowState_PortFind(const char* switchId, const char* portId) {
  MarrowSwitch* sw = ById(switchId);
  if (sw == nullptr || portId == nullptr) return nullptr;
  for (auto& p : sw->ports)
    if (p.zvPortId == portId) return &p;
  return nullptr;
}

int MarrowState_HostPropLookup(const char* switchId, const char* key, MarrowData** data) {
  MarrowSwitch* sw = ById(switchId);
  return sw ? Lookup(sw->host, key, data) : -1;
}

int MarrowState_GlobalPropLookup(const char* switchId, const char* key, MarrowData** data) {
  MarrowSwitch* sw = ById(switchId);
  return sw ? Lookup(sw->global, key, data) : -1;
}

const void* MarrowData_Data(const MarrowData* data, uint32_t* length) {
  if (data == nullptr) return nullptr;
  if (length) *length = static_cast<uint32_t>(data->prop.value.size());
  return data->prop.value.data();
}

void MarrowState_GlobalPropForEach(MarrowSwitch* sw, MarrowDataFn fn, void* context) {
  if (sw) Walk(sw->global, fn, context);
}
void MarrowState_HostPropForEach(MarrowSwitch* sw, MarrowDataFn fn, void* context) {
  if (sw) Walk(sw->host, fn, context);
}
void MarrowState_PortForEach(MarrowSwitch* sw, MarrowPortFn fn, void* context) {
  if (sw) Walk(sw->ports, fn, context);
}
void MarrowState_PortDataForEach(MarrowPort* port, MarrowDataFn fn, void* context) {
  if (port) Walk(port->data, fn, context);
}

const char* MarrowData_Name(const MarrowData* data) { return data ? data->prop.key.c_str() : nullptr; }
uint32_t MarrowData_PropType(const MarrowData* data) { return data ? data->prop.type : 0; }
uint32_t MARROW_GetMaxPorts(const MarrowSwitch* sw) { return sw ? sw->state.maxPorts : 0; }
uint32_t MARROW_Version(const MarrowSwitch* sw) { return sw ? sw->state.version : 0; }
const char* MARROW_PortId(const MarrowPort* port) { return port ? port->zvPortId.c_str() : nullptr; }
uint32_t MARROW_PortType(const MarrowPort* port) { return port ? port->type : MARROWPORT_TYPE_INVALID; }

const char* MARROW_ClassName(const MarrowSwitch* sw) { return sw ? sw->state.className.c_str() : nullptr; }

const char* MARROW_SwitchId(const MarrowSwitch* sw) { return sw ? sw->id.c_str() : nullptr; }

}  // extern "C"
