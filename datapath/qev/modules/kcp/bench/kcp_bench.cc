// Port-property updates from an agent into the property store, against a
// peer measured in the same run: the same bytes written message by message
// into a Unix stream socket and read whole on the other side (the ceiling
// of any channel over such a socket). An iteration is 10,000 updates of one
// port's VLAN property, sent, applied, and confirmed by the status answer
// that follows them; items are updates.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "kcp_agent.h"
#include "platform/hxk/host.h"

namespace {

using namespace ozn::kcp::testing;
// Times a batch of port updates through the real channel and module, and the same bytes through a
// bare socket pair for comparison. The first benchmark sets up a host with one switch and one
// port, opens an agent session, and ends each iteration with a status query; after the loop it
// checks that the last value reached the store. Both build their messages before timing starts,
// and any failure aborts, so that a broken run reports no figure.
constexpr int kUpdates = 10000;

// The value is the index in two bytes, high byte first, so neighbouring updates differ: 9999 is
// 0x270f, sent as 27 0f.
std::vector<Bytes> Updates(const std::string& zv) {
  std::vector<Bytes> v;
  for (int i = 0; i < kUpdates; ++i)
    v.push_back(Update({PropElement(KCP_UPDATE_PORT_PROP, KCP_OP_UPDATE,
                                    {{zv, {{102, {uint8_t(i >> 8), uint8_t(i)}}}}})}));
  return v;
}

void BM_PortPropertyUpdates(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kcp-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("HXK_ROOT", root.c_str(), 1);
  hxk::HostConfig c;
  c.name = "kcp-bench";
  c.root = root;
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  if (hxk::stack::AddNetstack(host, "corvane", "") != HXK_OK) std::abort();
  for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec", "oznt-kcp"})
    if (host.load(m, {}) != HXK_OK) std::abort();
  hxk::net::PortsetOptions o;
  o.name = "vs0";
  o.gnsId = "gns-0";
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
  hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps);
  host.drainEvents();
  hxk::net::PortOptions po;
  po.name = "vm1.eth0";
  // Must equal the id given to Updates below, since the updates name their port by it.
  po.gnsPortId = "zv-1";
  po.gnsData.push_back({"com.talvor.port.extraConfig.vnic.external.id", Text0("vif-1")});
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, po);
  hxk_GNSHostPropSet("vs0", "com.talvor.ozn.kcp.enable", "true", 5);
  host.drainEvents();
  {
    // The block closes the agent's channel before the switch is deactivated and reset.
    Channel agent(KCP_CHANNEL_NAME);
    if (!agent.connected() || agent.OpenSession(1).empty()) std::abort();
    const std::vector<Bytes> updates = Updates("zv-1");
    for (auto _ : state) {
      for (const Bytes& u : updates)
        if (!agent.Send(u)) std::abort();
      // Sending alone would time only the writes into the socket. The answer comes after the
      // updates sent before it, so waiting for it puts their processing inside the iteration.
      if (agent.DpStatus() != 0) std::abort();
    }
    const void* v = nullptr;
    uint32_t len = 0;
    // The last update of each iteration is 9999, so two bytes are expected, the second 0x0f.
    if (hxk_GNSPortDataGet(port, "com.talvor.vswitch.port.vlan", &v, &len) != HXK_OK || len != 2 ||
        static_cast<const uint8_t*>(v)[1] != uint8_t(kUpdates - 1))
      std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.deactivate.15945993", ps);
  host.drainEvents();
  hxk::net::Switch::Get().Reset();
  host.drainEvents();
}

void BM_UnixStreamPeer(benchmark::State& state) {
  const std::vector<Bytes> updates = Updates("zv-1");
  // A stream keeps no message boundaries, so the reader knows an iteration is complete only by
  // this byte count.
  size_t total = 0;
  for (const Bytes& u : updates) total += u.size();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  for (auto _ : state) {
    // Reading runs beside the writing; with both on one thread, the writes would block once the
    // socket's buffer was full.
    std::thread reader([&] {
      std::vector<uint8_t> buf(65536);
      size_t got = 0;
      while (got < total) {
        ssize_t n = read(sv[1], buf.data(), buf.size());
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
    });
    for (const Bytes& u : updates)
      if (write(sv[0], u.data(), u.size()) != static_cast<ssize_t>(u.size())) std::abort();
    // The iteration ends when the last byte has been read, not when it has been written.
    reader.join();
  }
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations() * kUpdates);
}

}  // namespace

// Wall time, because part of the work is done outside the thread that runs the loop, and that
// thread's CPU time would miss it.
BENCHMARK(BM_PortPropertyUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnixStreamPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
