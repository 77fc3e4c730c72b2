// The property socket's requests, answered from this host's store: switches
// by their distributed switch id, ports by their zvPort id.
#include "gns/prop_wire.h"
#include "hxk/gns_host.h"
#include "hxk/port_host.h"

namespace hxk::gns {
namespace {

std::string PortsetOf(const std::string& switchId) {
  hxk_Portset* ps = nullptr;
  if (switchId.empty() || hxk_PortsetAcquireByGNSID(switchId.c_str(), 0, &ps) != HXK_OK) return {};
  std::string name = hxk_PortsetName(ps);
  hxk_PortsetRelease(ps);
  return name;
}

// A zvPort added and not connected keeps its data in the store.
HXK_ReturnStatus AddedPortRequest(const PropRequest& q, std::vector<uint8_t>* value) {
  switch (q.op) {
    case PropOp::kPortSet:
      return SetZVPortData(q.switchId, q.portId, q.key, q.value, q.type);
    case PropOp::kPortClear:
      return ClearZVPortData(q.switchId, q.portId, q.key);
    default:
      return GetZVPortData(q.switchId, q.portId, q.key, value);
  }
}

HXK_ReturnStatus PortRequest(const PropRequest& q, std::vector<uint8_t>* value) {
  if (q.portId.empty()) return HXK_NOT_FOUND;
  if (q.op == PropOp::kPortAdd) {
    std::vector<Prop> data;
    // A port's saved state comes back as it was kept: filled to its block.
    if (!DeserializeFilledProps(q.value, &data)) return HXK_BAD_PARAM;
    return AddZVPortWithData(q.switchId, q.portId, data);
  }
  if (q.op == PropOp::kPortRemove) return hxk_GNSRemoveZVPort(q.switchId.c_str(), q.portId.c_str());
  hxk_PortID port = 0;
  if (hxk_PortFindByGNSPortID(q.switchId.c_str(), q.portId.c_str(), &port) != HXK_OK) return AddedPortRequest(q, value);
  const char* key = q.key.c_str();
  if (q.op == PropOp::kPortSet)
    return hxk_GNSPortDataSet(port, key, q.value.data(), static_cast<uint32_t>(q.value.size()), q.type);
  if (q.op == PropOp::kPortClear) return hxk_GNSPortDataClear(port, key);
  const void* v = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(port, key, &v, &len);
  if (st == HXK_OK) value->assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + len);
  return st;
}

HXK_ReturnStatus SwitchRequest(const PropRequest& q, const std::string& portset, std::vector<uint8_t>* value) {
  const bool host = q.op == PropOp::kHostGet || q.op == PropOp::kHostSet || q.op == PropOp::kHostClear;
  const Level level = host ? Level::kHost : Level::kGlobal;
  switch (q.op) {
    case PropOp::kHostSet:
    case PropOp::kGlobalSet:
      return SetSwitchProp(level, portset, q.key, q.value, q.type);
    case PropOp::kHostClear:
    case PropOp::kGlobalClear:
      return ClearSwitchProp(level, portset, q.key);
    default:
      return GetSwitchProp(level, portset, q.key, value);
  }
}

HXK_ReturnStatus LifecycleRequest(const PropRequest& q) {
  switch (q.op) {
    case PropOp::kSwitchAdd: {
      uint32_t numPorts = 0;
      if (q.value.size() != sizeof numPorts) return HXK_BAD_PARAM;
      for (size_t i = 0; i < sizeof numPorts; ++i) numPorts |= uint32_t(q.value[i]) << (8 * i);
      return AddSwitch(q.switchId, q.key, numPorts, q.type);
    }
    case PropOp::kSwitchAssociate:
      return AssociateSwitch(q.switchId);
    case PropOp::kSwitchDissociate:
      return DissociateSwitch(q.switchId);
    default:
      return RemoveSwitch(q.switchId);
  }
}

// A switch added and not yet associated keeps its properties itself; it has
// no ports on this host.
HXK_ReturnStatus AddedSwitchRequest(const PropRequest& q, std::vector<uint8_t>* value) {
  const bool host = q.op == PropOp::kHostGet || q.op == PropOp::kHostSet || q.op == PropOp::kHostClear;
  const Level level = host ? Level::kHost : Level::kGlobal;
  switch (q.op) {
    case PropOp::kHostSet:
    case PropOp::kGlobalSet:
      return SetAddedSwitchProp(level, q.switchId, q.key, q.value, q.type);
    case PropOp::kHostClear:
    case PropOp::kGlobalClear:
      return ClearAddedSwitchProp(level, q.switchId, q.key);
    case PropOp::kHostGet:
    case PropOp::kGlobalGet:
      return GetAddedSwitchProp(level, q.switchId, q.key, value);
    default:
      return HXK_NOT_FOUND;
  }
}

// What the switch's zvPorts are and hold.
HXK_ReturnStatus ZVPortRequest(const PropRequest& q, std::vector<uint8_t>* value) {
  const auto ports = ZVPortsOf(q.switchId);
  if (q.op == PropOp::kPortList) {
    std::vector<PortEntry> list;
    for (const auto& [id, port] : ports) list.push_back({id, port});
    *value = EncodePortList(list);
    return HXK_OK;
  }
  if (q.op == PropOp::kPortFind) {
    for (const auto& [id, port] : ports)
      if (id == q.portId) return HXK_OK;
    return HXK_NOT_FOUND;
  }
  std::vector<Prop> data;
  HXK_ReturnStatus st = ZVPortState(q.switchId, q.portId, q.type == kLastingState, &data);
  if (st == HXK_OK) *value = SerializeProps(data);
  return st;
}

PropReply Answer(const PropRequest& q) {
  PropReply a;
  if (q.op == PropOp::kStateGet) {
    a.value = Serialize(Snapshot());
    return a;
  }
  if (q.op >= PropOp::kSwitchAdd && q.op <= PropOp::kSwitchRemove) {
    a.status = LifecycleRequest(q);
    return a;
  }
  const std::string portset = PortsetOf(q.switchId);
  if (portset.empty()) {
    a.status = q.switchId.empty() ? HXK_ReturnStatus(HXK_NOT_FOUND) : AddedSwitchRequest(q, &a.value);
    return a;
  }
  if (q.op >= PropOp::kPortFind && q.op <= PropOp::kPortList) {
    a.status = ZVPortRequest(q, &a.value);
    return a;
  }
  const bool port = q.op == PropOp::kPortGet || q.op == PropOp::kPortSet || q.op == PropOp::kPortClear ||
                    q.op == PropOp::kPortAdd || q.op == PropOp::kPortRemove;
  a.status = port ? PortRequest(q, &a.value) : SwitchRequest(q, portset, &a.value);
  return a;
}

}  // namespace

std::vector<uint8_t> AnswerPropRequest(std::span<const uint8_t> body) {
  PropRequest q;
  if (!DecodeRequest(body, &q, nullptr)) return EncodeReply({HXK_BAD_PARAM, {}});
  return EncodeReply(Answer(q));
}

}  // namespace hxk::gns
