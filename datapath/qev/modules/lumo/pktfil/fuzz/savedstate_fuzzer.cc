// Saved-state blobs from another host restored into a firewall filter that
// has a slow path: the header's magics, versions, offsets and lengths are
// outside input, and every section handed on is read to its last byte.
#include <chrono>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/pktfil/lumo_pktfil.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "lumo_init.h"
#include "platform/hxk/host.h"

namespace {

volatile uint8_t gSink;

void Touch(const void* buf, uint32_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (uint32_t i = 0; i < len; ++i) gSink = gSink + p[i];
}

// The engine's part as a stand-in of the solution takes it.
HXK_ReturnStatus Import(void*, const void* buf, uint32_t len) {
  Touch(buf, len);
  return len & 1 ? HXK_FAILURE : HXK_OK;
}

struct Filter {
  ozn::testing::TempDir root{"lumo-savedstate-fuzz"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  lumo::LumoPktfilFilter* filter = nullptr;

  Filter() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    c.buildType = "DEBUG";
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) abort();
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0", [](hxk_PortID, hxk_PktList*) {});
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "", 0};
    const char vif[] = "vif-1";
    o.gnsData.push_back({"com.talvor.port.extraConfig.vnic.external.id", std::vector<uint8_t>(vif, vif + sizeof vif)});
    o.pktfil.push_back({lumo::kLumoAgentFirewall, 1, 0});
    hxk::net::Switch::Get().ConnectPort(ps, std::move(o));
    filter = lumo::LUMOPktfilFindFilterByName("vm1.eth0.talvor-sfw");
    if (!filter) abort();
    lumo::LUMOPktfilReleaseFilter(filter);
    filter->agent->solution->ops.importState = Import;
    hxk::net::PktfilSlowPathPeer peer;
    peer.restoreState = [](hxk_PortID, const uint8_t* d, uint32_t n) {
      Touch(d, n);
      return HXK_OK;
    };
    if (hxk::net::PktfilSlowPathRegisterPeer(lumo::kLumoAgentFirewall, 1, std::move(peer)) != HXK_OK) abort();
    host->advance(std::chrono::seconds(3));
    if (filter->slowPathState != lumo::kSlowPathAttached) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filter* f = new Filter;  // kept: the platform's thread context is gone by exit
  // An exact copy, so that a read past the blob is caught.
  std::vector<uint8_t> blob(data, data + size);
  lumo::LUMOPktfilRestoreState(f->filter, blob.empty() ? nullptr : blob.data(), blob.size());
  if (f->filter->refCount != 1) abort();
  f->filter->valtryState = lumo::kValtryIdle;
  return 0;
}
