// Frames arriving on the uplink of an overlay switch, through the overlay's
// uplink element as a whole: the VNI and VTEP checks, VXLAN, Geneve and STT
// decapsulation, nested VLANs and learning, then whatever the inner frames
// make the switch do. One host per process, in a network namespace of its
// own (root only) whose interface vmk0 at 10.9.0.1/24 is the tunnel
// endpoint; VM port vm1 is on network 5001, whose controller VTEP 10.9.0.2
// speaks VXLAN; the agent keeps its channel open.
//
// Input: records of a kind byte, a big-endian u16 length and the bytes (at
// most 64 records): kind 0 a frame on the uplink, 1 a frame from vm1, 2 the
// same partly mapped, 3 a message from the agent (its type the first two
// bytes, the header's length written right), so the ARP and ND tables, the
// requests they hold and the controller's answers meet in one input. The
// clock moves a second after each input; what the module tells the agent
// is read and dropped.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gnl2_agent.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "ozn_gnl2_channel.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/fuzz_host.h"

namespace {

// Named as the tests' namespaces are, so a run that crashed leaves one the
// next test run sweeps.
std::string g_netns;

void RemoveNetns() {
  if (!g_netns.empty()) std::system(("ip netns delete " + g_netns + " 2>/dev/null").c_str());
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct FuzzHost : hxk::testing::FuzzHostBase {
  hxk_Portset* ps = nullptr;
  hxk_PortID uplink = 0, vm1 = 0;
  std::vector<std::shared_ptr<hxk::net::MemPort>> mems;
  gnl2test::Agent agent;

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }
  // What the ports were sent, and what the module told the agent (learnt
  // MACs and the like): a channel nobody reads would stall the module.
  void Drain() {
    for (size_t i = 0; i < mems.size(); ++i) {
      const size_t n = mems[i]->Take().size();
      if (n > 0 && std::getenv("GNL2_FUZZ_LOG")) std::fprintf(stderr, "port %zu was sent %zu frames\n", i, n);
    }
    while (!agent.Next(std::chrono::milliseconds(0)).empty()) {
    }
  }

 private:
  hxk_PortID Connect(const std::string& name, uint8_t last, bool isUplink, bool kernelNic) {
    hxk::net::PortOptions o;
    o.name = name;
    o.uplink = isUplink;
    auto mem = std::make_shared<hxk::net::MemPort>();
    o.backend = mem;
    o.gnsPortId = "zv-" + name;
    o.mac = {0x02, 0, 0, 0, last, 0x01};
    if (kernelNic) {
      o.clientType = HXK_PORT_CLIENT_TCPIP;
      o.hasFrp = true;
      o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_ALLMULTI;
      std::memcpy(o.frp.unicastAddr, o.mac.data(), 6);
    }
    hxk_GNSAddZVPort("gns-vs0", o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps, o);
    if (p == HXK_PORT_INVALID) Fail(("port " + name).c_str());
    if (kernelNic) hxk_NetEventPortEventPost(p, HXK_PORT_EVENT_ENABLE, nullptr);
    mems.push_back(mem);
    host->drainEvents();
    return p;
  }
  // Waits up to 20 s for a line of the host's log that holds `text`.
  void WaitLog(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& l : host->logLines())
        if (l.find(text) != std::string::npos) return;
      host->drainEvents();
      usleep(100000);
    }
    for (const std::string& l : host->logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    Fail(("never logged: " + text).c_str());
  }
  void PortProp(hxk_PortID p, const char* key, uint32_t value) {
    const uint32_t be = htonl(value);
    if (hxk_GNSPortDataSet(p, key, &be, 4, HXK_GNS_PROP_POLICY) != HXK_OK) Fail(key);
    host->drainEvents();
  }

  static FuzzHost* Make() {
    g_netns = "ozt-gnl2uplinkfuzz-" + std::to_string(::getpid());
    if (!Run("ip netns add " + g_netns)) Fail("needs network namespaces (root and ip)");
    std::atexit(RemoveNetns);
    if (!Run("ip -n " + g_netns + " link add vmk0 type veth peer name vmk0p") ||
        !Run("ip -n " + g_netns + " addr add 10.9.0.1/24 dev vmk0") || !Run("ip -n " + g_netns + " link set vmk0 up"))
      Fail("no interface vmk0");
    auto* h = new FuzzHost;
    h->Start("gnl2-uplink-fuzz", true,
             {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"});
    std::string error;
    if (hxk::stack::AddNetstack(*h->host, "vxlan", g_netns, &error) != HXK_OK) Fail(("overlay: " + error).c_str());
    h->Load("ozn_gnl2", {"GNL2_LOG_LEVEL=0"});
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.className = "vswitch";
    o.gnsId = "gns-vs0";
    h->ps = hxk::net::Switch::Get().CreatePortset(o);
    h->host->drainEvents();
    std::string why;
    if (!h->agent.Connect(&why)) Fail(("channel: " + why).c_str());
    h->agent.Send(gnl2test::SessionCtrl(GNL2_SESSION_OPEN, 1));
    h->uplink = h->Connect("uplink0", 0x0f, true, false);
    h->vm1 = h->Connect("vm1", 0x10, false, false);
    std::string names(4 + 81, '\0');
    names[0] = 1;
    names.replace(4, 7, "uplink0");
    hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", names.data(), static_cast<uint32_t>(names.size()));
    hxk_GNSHostPropSet("vs0", "com.talvor.ozn.gnl2.enabled", "true", 4);
    h->host->drainEvents();
    const hxk_PortID vmk = h->Connect("vmk0", 0x0a, false, true);
    const uint8_t vlan[8] = {};
    hxk_GNSPortDataSet(vmk, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY);
    h->PortProp(vmk, "com.talvor.ozn.vxlan.hxknic", 1);
    h->WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated");
    h->PortProp(h->vm1, "com.talvor.net.vxlan.id", 5001);
    // The controller's VTEP 10.9.0.2 of VNI 5001, VXLAN (encapsulation 0).
    h->agent.Send(gnl2test::Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00"));
    // Handled once the state query after it is answered.
    h->agent.Send(gnl2test::StateQuery());
    for (;;) {
      const gnl2test::Bytes m = h->agent.Next();
      if (m.empty()) Fail("no state report");
      if (gnl2wire::Be16(m.data()) == GNL2_MSG_STATE_REPORT) break;
    }
    h->Drain();
    h->CheckPanics();
    // The host's log of the set-up, for whoever wonders what a run works on.
    if (std::getenv("GNL2_FUZZ_LOG"))
      for (const std::string& l : h->host->logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzHost& h = FuzzHost::Get();
  int records = 0;
  for (size_t at = 0; at + 3 <= size && records < 64; ++records) {
    const uint8_t kind = data[at] % 4;
    size_t len = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    std::span<const uint8_t> bytes(data + at, len);
    at += len;
    if (kind == 3) {
      if (bytes.size() < 2) continue;
      const uint16_t type = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
      h.agent.Send(gnl2test::Msg(type, gnl2test::Bytes(bytes.begin() + 2, bytes.end())));
      continue;
    }
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(bytes, kind == 2 ? 14 : 0, HXK_PKT_DEFAULT_HEADROOM, 7));
    hxk_PortInput(kind == 0 ? h.uplink : h.vm1, &list);
    hxk_PktListReleaseAllPkts(&list);
  }
  h.Drain();
  h.host->advance(std::chrono::seconds(1));
  h.host->drainEvents();
  h.Drain();
  h.CheckPanics();
  return 0;
}
