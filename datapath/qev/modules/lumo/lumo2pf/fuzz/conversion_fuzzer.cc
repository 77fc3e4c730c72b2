// Command bodies as user space hands them to the conversion layer: through
// the dispatcher, and into the address and attribute conversions its
// handlers run on each element.
//
// Input: byte 0 picks the road (0 a command: byte 1 its number, the rest
// its body; 1 a message TLV; 2 a message address both ways; 3 a table
// entry read back; 4 a pool address; 5 a command as for 0, on a filter
// holding a UDP and a TCP connection from 10.0.0.1 to 10.0.0.2).  Each body lies in a buffer of
// exactly its length, so a read past it is caught.
#include <algorithm>
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/fuzz/fuzz_engine.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumo2pf/lumo2pf_addr.h"
#include "lumo2pf/lumo2pf_tlv.h"
#include "lumo_mem.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

template <typename T>
T Record(const uint8_t* data, size_t size) {
  T r{};
  memcpy(&r, data, std::min(size, sizeof r));
  return r;
}

void Command(lumo::fuzzing::FuzzEngine* e, const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::vector<uint8_t> body(data + 1, data + size);
  uint32_t status = 0;
  lumo::LUMOToPFIoctl(e->glue(), data[0], body.data(), uint32_t(body.size()), &status);
}

// Connections the commands on them find: a rule that keeps state, loaded
// once, and two flows sent anew for each input (Reset drops them).
void Connections(lumo::fuzzing::FuzzEngine* e) {
  using namespace lumo::testing;
  static bool loaded = false;
  if (!loaded) {
    loaded = CommitRules(e->kif(), {MakeRule(RuleDesc{.id = 1, .action = lumo::PF_PASS, .keep_state = 1})}) == 0;
  }
  Ip out{};
  SendFrame(e->glue(), UdpFrame(out, 5000, 53, {}), lumo::PF_OUT);
  SendFrame(e->glue(), TcpFrame(out, {}), lumo::PF_OUT);
}

// The caller checks that the value the TLV announces lies in its body.
void Tlv(lumo::pfi_kif* kif, const uint8_t* data, size_t size) {
  if (size < sizeof(lumo::LumoMsgTlv)) return;
  std::vector<uint8_t> msg(data, data + size);
  auto* tlv = reinterpret_cast<lumo::LumoMsgTlv*>(msg.data());
  tlv->len = std::min<uint32_t>(tlv->len, uint32_t(size - sizeof *tlv));
  lumo::LumoEngineTlv out;
  if (lumo::LUMOConvertFWtlv2pf_tlv(kif, tlv, &out) == HXK_OK) lumo::LUMOFree(out.value);
}

void Address(lumo::pfi_kif* kif, const uint8_t* data, size_t size) {
  auto msg = Record<lumo::LumoAddress>(data, size);
  lumo::pf_rule_addr ra{};
  lumo::pf_rule_profile prof{};
  uint8_t af = 0;
  if (lumo::LUMOConvertMsgToRuleAddress(kif, &msg, &ra, &af) == HXK_OK) {
    lumo::LumoAddress back{};
    lumo::LUMOConvertRuleAddressToMsg(kif, &ra, af, &back);
  }
  lumo::LUMOConvertMsgToProfile(kif, &msg, &prof, &af);
  // The engine's own form, as a rule read back may hold it.
  auto wrap = Record<lumo::pf_addr_wrap>(data, size);
  wrap.p.tbl = nullptr;
  lumo::LumoAddress out{};
  lumo::LUMOConvertAddrWrapToMsg(kif, &wrap, size ? data[0] : 0, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 1) return 0;
  fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  switch (data[0] % 6) {
    case 0:
      Command(e, rest, n);
      break;
    case 1:
      Tlv(kif, rest, n);
      break;
    case 2:
      Address(kif, rest, n);
      break;
    case 3: {
      auto entry = Record<pfr_addr>(rest, n);
      LumoAddress out{};
      LUMOConvertAddressToMsg(kif, &entry, &out);
      break;
    }
    case 4: {
      pfioc_pooladdr begin{};
      pfioctl_buf(kif, DIOCBEGINADDRS, &begin, sizeof begin, 2);
      auto msg = Record<LumoAddress>(rest, n);
      uint8_t af = 0;
      LUMOAddAddr(kif, begin.ticket, &msg, &af);
      break;
    }
    case 5:
      Connections(e);
      Command(e, rest, n);
      break;
  }
  e->Reset();
  // Names mapped by one input do not pile up behind the next.
  uint32_t flushed = 0;
  pfioctl_buf(kif, DIOCDELETEFQDNTREE, &flushed, sizeof flushed, 0);
  return 0;
}
