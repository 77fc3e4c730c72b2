// The load balancer's command channel as the device hands a request over:
// the whole input is one message (command, length, record), against a
// service with a persistent virtual server and a flow holding its entry,
// so that configuration, statistics and persistence queries read objects.
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "fuzz_engine.h"

namespace {

using lumo::testing::LbUuid;
using lumo::testing::LbUuidText;

lumo::pfi_kif* g_kif = nullptr;
const lumo::l4lb_uuid kLbs = LbUuid(1, 1), kVs = LbUuid(2, 1), kPool = LbUuid(3, 1), kPort = LbUuid(9, 1);

uint32_t ByLsp(lumo::l4lb_lbs* lbs, const char* id, lumo::pflb_lsp_add_fn add) {
  if (id != LbUuidText(kPort)) return lumo::kLbNoFilter;
  return add(&lbs->lsp_configured, id, g_kif) == 0 ? 0 : lumo::kLbFailure;
}

// The fuzzer's one filter, by its name or when all are asked for.
uint32_t Filters(const char* name, const char*, bool all, lumo::pflb_persist_fill_fn fill, void* rec, size_t len) {
  if (!all && strcmp(name, g_kif->pfik_name) != 0) return 0;
  return fill(g_kif, g_kif->pfik_name, rec, len);
}

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = [] {
    using namespace lumo::testing;
    auto* made = lumo::fuzzing::FuzzEngine::Make();
    // Persistence entries take 0 for "not waiting": the timer is past it,
    // as on any running host.
    made->Advance(1);
    g_kif = made->kif();
    lumo::pflb_set_filter_layer(ByLsp, nullptr);
    lumo::pflb_set_persistence_filters(Filters);
    LbMsg()
        .Lbs(kLbs, 100, {kPort})
        .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}, {"10.1.0.2", 0}})
        .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = 300, .access_log = true})
        .Send();
    return made;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::testing;
  lumo::fuzzing::FuzzEngine* e = Engine();
  Bytes syn = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000, .dport = 80});
  SendFrame(e->glue(), syn.data(), syn.size(), lumo::PF_OUT, 0);
  // The device's copy: a buffer of exactly the length it was given.
  std::vector<uint8_t> msg(data, data + size);
  lumo::LUMOLBProcessIoctl(msg.data(), msg.size());
  e->Reset();
  return 0;
}
