// The control plane's table records and the packets a service VM returns,
// on one started module per process with a registered guest vNIC.
//
// Input: a sequence of operations, each one byte (its value modulo 5 picks
// it) and then its bytes: 0 chain records (a count byte, at most 3, then
// 74 bytes each), 1 NSH records (count, 16 bytes each), 2 chain deletes
// (count, 38 bytes each), 3 NSH deletes (count, 5 bytes each), 4 a returned
// packet (a length byte, the NSH length the packet reports, then 24 bytes
// of NSH). A record that does not fit ends the input. Every input ends
// with the tables emptied, so inputs do not build on one another.
#include <cstring>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_si_class.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "hxk/port_host.h"
#include "lumo_init.h"
#include "lumo_log.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxk/host.h"

namespace {

struct Module {
  ozn::testing::TempDir root{"lumo-si-tables-fuzz"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  lumo::LumoPktfilFilter filter{};
  lumo::PelixClassifierSlots slots{};
  hxk_PortID port = 0;

  Module() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK || lumo::testing::SpfStandInRegister() != HXK_OK) abort();
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0", [](hxk_PortID, hxk_PktList* l) {
      hxk_PktListReleaseAllPkts(l);
    });
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr};
    o.mac = {0x02, 0, 0, 0, 0, 1};
    port = hxk::net::Switch::Get().ConnectPort(ps, std::move(o));
    if (lumo::LumoCreateSPLock(20, "fuzz.filterlock", nullptr, &filter.lock) != HXK_OK) abort();
    filter.portId = port;
    hxk_Strlcpy(filter.vifId, "vif-fuzz", sizeof filter.vifId);
    if (lumo::LUMOPelixClassifierPFRegister(nullptr, &filter, &slots) != HXK_OK) abort();
  }
};

Module& Get() {
  static Module* m = new Module;
  return *m;
}

struct Reader {
  const uint8_t* data;
  size_t left;
  bool Take(void* out, size_t n) {
    if (left < n) return false;
    memcpy(out, data, n);
    data += n;
    left -= n;
    return true;
  }
};

template <typename Record>
bool Records(Reader& r, std::vector<Record>& out) {
  uint8_t count;
  if (!r.Take(&count, 1)) return false;
  out.resize(count % 4);
  for (Record& rec : out) {
    if (!r.Take(&rec, sizeof rec)) return false;
  }
  return true;
}

void Returned(Module& m, const uint8_t nsh[24], uint8_t length) {
  hxk_Pkt* p = nullptr;
  if (hxk_PktAlloc(64, &p) != HXK_OK) return;
  const uint8_t hop[6] = {0x02, 0, 0, 0, 0, 9};
  SPF_PelixPktAttrSet(p, hop, nsh, 24);
  lumo::testing::SpfStandInSetLength(p, length);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, p);
  lumo::LUMOPelixClassifierHandleFlowProgramming(m.port, m.slots.port, &list);
  lumo::LUMOPelixClassifierDropOAM(m.port, &list);
  lumo::LUMOPelixClassifierClearMetadata(m.port, &list);
  hxk_PktListReleaseAllPkts(&list);
  lumo::LumoSIState s{};
  memcpy(s.flowId, nsh + 20, 4);
  hxk_RCUCookie c;
  hxk_RCUDomainEnter(lumo::LumoSiRcu(), &c);
  lumo::LUMOPelixClassifierFlowUse(m.slots.instance, &s, 2);
  hxk_RCUDomainExit(lumo::LumoSiRcu(), c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module& m = Get();
  Reader r{data, size};
  uint8_t op;
  std::vector<lumo::SIChainRequest> chains;
  std::vector<lumo::SINshRequest> nshs;
  std::vector<lumo::SIChainDeleteRequest> chainDeletes;
  std::vector<lumo::SINshDeleteRequest> nshDeletes;
  bool more = true;
  while (more && r.Take(&op, 1)) {
    switch (op % 5) {
      case 0:
        if ((more = Records(r, chains))) {
          lumo::LUMOSI_SIAddChaintableEntry(chains.data(), uint32_t(chains.size()), sizeof(lumo::SIChainRequest));
          for (const auto& c : chains) {
            uint8_t uuid[lumo::kSiUuidLen];
            lumo::SIChainLookupResult res{};
            if (lumo::LumoSiParseUuid(c.uuid, uuid)) lumo::LUMOSI_LookupChainTableByUUID(uuid, &res);
          }
        }
        break;
      case 1:
        if ((more = Records(r, nshs))) {
          lumo::LUMOSI_SIAddNshtableEntry(nshs.data(), uint32_t(nshs.size()), sizeof(lumo::SINshRequest));
        }
        break;
      case 2:
        if ((more = Records(r, chainDeletes))) {
          lumo::LUMOSI_DeleteChainEntries(chainDeletes.data(), uint32_t(chainDeletes.size()));
        }
        break;
      case 3:
        if ((more = Records(r, nshDeletes))) lumo::LUMOSI_DeleteSpiSi(nshDeletes.data(), uint32_t(nshDeletes.size()));
        break;
      default: {
        uint8_t length, nsh[24];
        if ((more = r.Take(&length, 1) && r.Take(nsh, sizeof nsh))) Returned(m, nsh, length);
      }
    }
  }
  lumo::LUMOSI_DestroyAlltables();
  return 0;
}
