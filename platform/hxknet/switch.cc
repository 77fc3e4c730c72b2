// The state of each host's switch and the port views the frame path reads.
#include "platform/hxknet/switch_state.h"

namespace hxk::net {

// One switch per host; its port events live in the host's event table.
struct HostSwitch {
  explicit HostSwitch(hxk::Host&) {
    hxk_NetEventRegister(HXK_PORT_EVENT_DISCONNECT);
    hxk_NetEventRegister(HXK_PORT_EVENT_ENABLE);
  }
  State state;
};

State& S() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<HostSwitch>().state;
  static State s;  // no host: packets and chains alone, without events
  return s;
}

// Under the state mutex, after every change of what a view holds.
void Publish(PortRec* p) {
  auto v = std::make_shared<PathView>();
  v->host = hxk::Host::Current();
  v->ps = p->ps;
  v->viewed = p->ps->viewed;
  v->counters = p->counters;
  v->backend = p->options.backend;
  v->chains[0] = p->chains[0];
  v->chains[1] = p->chains[1];
  v->offload = p->options.vlanOffload;
  v->uplink = p->options.uplink;
  v->blocked = !p->blocks.empty();
  v->cls = p->cls;
  v->pktfil = p->pktfil;
  p->view = v;
  Views::Get().Set(p->id, p->view);
}

void Unpublish(PortRec* p) {
  p->view = nullptr;
  Views::Get().Set(p->id, nullptr);
}

State::~State() {
  for (auto& [id, p] : ports) Views::Get().Set(id, nullptr);
}

void MemPort::Write(hxk_PortID, hxk_PktList* list) {
  std::lock_guard<std::mutex> g(mu_);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    frames_.push_back(PacketBytes(p));
    hxk_PktRelease(p);
  }
}

std::vector<std::vector<uint8_t>> MemPort::Take() {
  std::lock_guard<std::mutex> g(mu_);
  return std::move(frames_);
}

size_t MemPort::Count() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_.size();
}

Switch& Switch::Get() {
  static Switch sw;
  return sw;
}

void Switch::Reset() {
  std::vector<hxk_Portset*> sets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& ps : S().portsets) sets.push_back(ps.get());
  }
  for (auto* ps : sets) DestroyPortset(ps);
  std::lock_guard<std::mutex> g(S().mu);
  S().ResetRanks();
  S().clients.clear();
  S().messages.clear();
  S().uplink_regs.clear();
  S().refused_elements.clear();
}

hxk_PortID AllocPortID() {
  // Unique in the process: per-port facts are found by id alone.
  static std::atomic<hxk_PortID> next{0x4000001};
  return next++;
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

// Asked for every Geneve packet sent or parsed: the option is read again
// only when the host or some host's options may have changed.
uint16_t hxk_GenevePortGet(void) {
  struct Read {
    const hxk::Host* host;
    uint64_t version;
    uint16_t port;
  };
  thread_local Read last{nullptr, 0, 0};
  const hxk::Host* host = hxk::Host::Current();
  const uint64_t version = hxk::OptionsVersion();
  if (host != nullptr && last.host == host && last.version == version) return last.port;
  hxk_ConfigParamHandle h = nullptr;
  uint32_t port = 6081;
  if (hxk_ConfigParamOpen("Net", "GenevePort", &h) == HXK_OK) {
    uint32_t v = 0;
    if (hxk_ConfigParamGetUint(h, &v) == HXK_OK && v > 0 && v <= 65535) port = v;
    hxk_ConfigParamClose(h);
  }
  last = {host, version, static_cast<uint16_t>(port)};
  return static_cast<uint16_t>(port);
}

}  // extern "C"
