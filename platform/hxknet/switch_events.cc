// Port-state and uplink events, and the messages posted to portsets.
#include "platform/hxknet/switch_state.h"

namespace hxk::net {

// Calls the uplink callbacks whose mask shares a bit with `event`, in registration order, on the
// caller's thread.
void PostUplinkEvent(const std::string& name, uint32_t event) {
  std::vector<std::shared_ptr<UplinkReg>> regs;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // Copying the shared pointers keeps each record alive once the mutex is dropped. The callbacks
    // then run unlocked, so one may register or unregister without deadlocking on this
    // non-recursive mutex.
    regs = S().uplink_regs;
  }
  for (auto& r : regs) {
    if (!(r->mask & event)) continue;
    // The callback runs under the module ID recorded at registration, not the poster's; each push
    // needs its matching pop.
    hxk_ModulePushId(r->module, reinterpret_cast<const void*>(r->cb), nullptr);
    r->cb(name.c_str(), event, r->data);
    hxk_ModulePopId();
  }
}

namespace {

// The 16 bytes a switch id writes as hex pairs, else its first 16 bytes.
void SwitchUUID(const std::string& id, uint8_t out[16]) {
  // Zeroed first, so an id shorter than 16 bytes leaves a zero tail.
  std::memset(out, 0, 16);
  uint8_t v[16];
  size_t n = 0;
  bool hex = true;
  for (size_t i = 0; i < id.size() && hex;) {
    char c = id[i];
    // Separators are skipped only between pairs; one that splits a pair makes the whole id count
    // as plain text.
    if (c == ' ' || c == '-') {
      ++i;
      continue;
    }
    // A 17th pair, a lone last digit or a non-hex character ends the hex reading. The length test
    // must come before `id[i + 1]` is read.
    if (n == 16 || i + 1 >= id.size() || !std::isxdigit(static_cast<unsigned char>(c)) ||
        !std::isxdigit(static_cast<unsigned char>(id[i + 1]))) {
      hex = false;
      break;
    }
    v[n++] = static_cast<uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16));
    i += 2;
  }
  // Exactly 16 pairs are needed: "abcd" parses as two, so its four characters are copied as they
  // are, followed by 12 zeros.
  if (hex && n == 16) std::memcpy(out, v, 16);
  else std::memcpy(out, id.data(), std::min<size_t>(16, id.size()));
}

}  // namespace

// Fills the event under the mutex and posts it after the mutex is released.
void PostPortState(hxk_PortID port, uint32_t state) {
  if (hxk::Host::Current() == nullptr) return;
  hxk_PortStateChangeEvent ev{};
  hxk_Portset* ps = nullptr;
  {
    std::lock_guard<std::mutex> g(S().mu);
    PortRec* p = S().Port(port);
    // Every zvPort: also those of a portset without a switch id.
    if (p == nullptr || p->options.gnsPortId.empty()) return;
    ps = p->ps;
    // Pinned while the mutex is still held, because the post below uses `ps` without it; the pin
    // is dropped only after the post returns.
    ps->pins++;
    ev.portID = port;
    ev.clientType = p->options.clientType;
    ev.flags = p->options.stateFlags;
    ev.state = state;
    // An id longer than the field is cut to fit and still terminated.
    std::snprintf(ev.zvPortID, sizeof ev.zvPortID, "%s", p->options.gnsPortId.c_str());
    SwitchUUID(ps->gnsId, ev.switchUUID);
  }
  hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_PORT_STATE_CHANGE, &ev);
  ps->pins--;
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

// A null `ps` subscribes to every portset. The handle is the record's address, which the list
// keeps alive until it is unregistered.
HXK_ReturnStatus hxk_PortsetRegisterMessageCB(hxk_Portset* ps, void* data, uint64_t mask, hxk_PortsetMessageCB cb,
                                              hxk_PortsetMessageHandle* out) {
  if (cb == nullptr || out == nullptr || mask == 0) return HXK_BAD_PARAM;
  auto r = std::make_shared<MessageReg>(MessageReg{ps, data, mask, cb, hxk_ModuleCurrentID()});
  std::lock_guard<std::mutex> g(S().mu);
  S().messages.push_back(r);
  *out = reinterpret_cast<hxk_PortsetMessageHandle>(r.get());
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetUnregisterMessageCB(hxk_PortsetMessageHandle handle) {
  std::lock_guard<std::mutex> g(S().mu);
  auto& v = S().messages;
  // The handle is only compared, never dereferenced, so an unknown one yields HXK_NOT_FOUND.
  auto it = std::find_if(v.begin(), v.end(),
                         [&](auto& r) { return reinterpret_cast<hxk_PortsetMessageHandle>(r.get()) == handle; });
  if (it == v.end()) return HXK_NOT_FOUND;
  v.erase(it);
  return HXK_OK;
}

// Returns HXK_OK even when nobody listens. A mask of 0x6 receives message 0x2 but not 0x1.
HXK_ReturnStatus hxk_PortsetPostMessage(hxk_Portset* ps, hxk_PortID port, uint64_t message, const void* payload) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  std::vector<std::shared_ptr<MessageReg>> targets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& r : S().messages)
      if ((r->ps == nullptr || r->ps == ps) && (r->mask & message)) targets.push_back(r);
  }
  for (auto& r : targets) {
    hxk_ModulePushId(r->module, reinterpret_cast<const void*>(r->cb), nullptr);
    r->cb(port, message, payload, r->data);
    hxk_ModulePopId();
  }
  return HXK_OK;
}


HXK_ReturnStatus hxk_UplinkEventCBRegister(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out) {
  // A zero mask could never match an event, so it is refused.
  if (cb == nullptr || out == nullptr || mask == 0) return HXK_BAD_PARAM;
  auto r = std::make_shared<UplinkReg>(UplinkReg{mask, cb, data, hxk_ModuleCurrentID()});
  std::lock_guard<std::mutex> g(S().mu);
  S().uplink_regs.push_back(r);
  *out = reinterpret_cast<hxk_UplinkEventHandle>(r.get());
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkEventCBUnregister(hxk_UplinkEventHandle handle) {
  std::lock_guard<std::mutex> g(S().mu);
  auto& v = S().uplink_regs;
  auto it = std::find_if(v.begin(), v.end(),
                         [&](auto& r) { return reinterpret_cast<hxk_UplinkEventHandle>(r.get()) == handle; });
  if (it == v.end()) return HXK_NOT_FOUND;
  v.erase(it);
  return HXK_OK;
}

// Shares one list with hxk_UplinkEventCBRegister, so either unregister call accepts the handle.
HXK_ReturnStatus hxk_UplinkRegisterEventCB(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out) {
  return hxk_UplinkEventCBRegister(mask, cb, data, out);
}

HXK_ReturnStatus hxk_UplinkUnregisterEventCB(hxk_UplinkEventHandle handle) {
  return hxk_UplinkEventCBUnregister(handle);
}

}  // extern "C"
