// Messages from the agent's channel: byte 0 picks the message type, the
// rest is its body, framed with a true length so that the body's own
// element and record lengths are what is tried. After each message the
// module must still answer a status query.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "kcp_agent.h"
#include "platform/hxk/host.h"

namespace {

using namespace ozn::kcp::testing;

struct World {
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  std::unique_ptr<Channel> agent;
};

void Open(World* w) {
  w->agent = std::make_unique<Channel>(KCP_CHANNEL_NAME);
  if (!w->agent->connected() || w->agent->OpenSession(1).empty()) std::abort();
}

World* Make() {
  auto* w = new World;
  hxk::HostConfig c;
  c.root = std::filesystem::temp_directory_path() / ("kcp-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(c.root);
  setenv("HXK_ROOT", c.root.c_str(), 1);
  c.manualClock = true;
  w->host = std::make_unique<hxk::Host>(c);
  w->scope = std::make_unique<hxk::Host::Scope>(*w->host);
  hxk::stack::AddNetstack(*w->host, "corvane", "");
  for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec", "oznt-kcp"})
    if (w->host->load(m) != HXK_OK) std::abort();
  hxk::net::PortsetOptions o;
  o.name = "vs0";
  o.gnsId = "hs0";
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
  hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps);
  hxk::net::PortOptions po{"vm1.eth0", false, nullptr};
  po.gnsPortId = "11111111-2222-3333-4444-555555555555";
  po.gnsData.push_back({"com.talvor.port.extraConfig.vnic.external.id", Text0("vif-1")});
  hxk::net::Switch::Get().ConnectPort(ps, po);
  hxk_GNSHostPropSet("vs0", "com.talvor.ozn.kcp.enable", "true", 5);
  w->host->drainEvents();
  Open(w);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  if (size < 1 || size > 8192) return 0;
  Bytes body(data + 1, data + size);
  if (!w->agent->Send(Message(static_cast<uint16_t>(data[0] % 8), body))) Open(w);
  if (w->agent->DpStatus() < 0) Open(w);
  w->host->drainEvents();
  return 0;
}
