// Saved-state records as another host hands them over, read by the
// families' importers and what they took written out again.
//
// Input: byte 0 picks the family (0 a ruleset record, 1 a connection
// record, 2 the engine-wide settings, 3 the source host, 4 gateway
// bindings, 5 expected ports); the rest is the record or block, its head
// included.  What a gateway block added is exported and then purged.
#include <cstring>
#include <memory>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/pf_alg.h"
#include "datapath/qev/modules/lumo/lumo_pf/pf_export.h"
#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

// Writes a rule back as elements, sized first.
void ReExport(const lumo::pf_tlv_rule_buf& b) {
  uint32_t used = 0, count = 0, bytes = 0;
  uint8_t none;
  uint8_t* c = &none;
  lumo::pf_export_tlv_convert_from_rule(&b, true, &c, 0, &used, &count, &bytes, 1);
  std::vector<uint8_t> out(used);
  c = out.data();
  used = count = bytes = 0;
  lumo::pf_export_tlv_convert_from_rule(&b, true, &c, uint32_t(out.size()), &used, &count, &bytes, 0);
}

void Ruleset(const uint8_t* rec, const uint8_t* end) {
  lumo::pf_tlv_ruleset_info info;
  uint32_t used;
  if (lumo::pf_ruleset_import_tlv_ruleset_info(rec, end, &info, &used)) return;
  lumo::pf_tlv_ruleset_hdr h;
  memcpy(&h, rec, sizeof h);
  auto b = std::make_unique<lumo::pf_tlv_rule_buf>();
  for (uint32_t i = 0; i < h.nrules; ++i) {
    uint32_t n;
    bool skip;
    if (lumo::pf_ruleset_import_tlv_rule(rec + used, end, b.get(), &n, &skip)) return;
    used += n;
    ReExport(*b);
  }
}

void State(lumo::pfi_kif* kif, const uint8_t* rec, const uint8_t* end) {
  lumo::pf_state_export st;
  lumo::pf_tlv_state_extra x;
  if (lumo::pf_convert_tlv_to_pf_state(kif, rec, end, &st, &x)) return;
  uint32_t used = 0;
  uint8_t none;
  lumo::pf_export_tlv_state(kif, &st, &x, &none, 0, &used, 1, 1100, nullptr);
  std::vector<uint8_t> out(used);
  uint32_t used2 = 0;
  lumo::pf_export_tlv_state(kif, &st, &x, out.data(), used, &used2, 0, 1100, nullptr);
}

void Gateways(lumo::pfi_kif* kif, const std::vector<uint8_t>& rec, bool ports) {
  using namespace lumo;
  if (rec.size() < sizeof(pf_tlv_section_hdr)) return;
  auto* block = reinterpret_cast<const pf_tlv_section_hdr*>(rec.data());
  ports ? pf_import_tlv_algports(kif, block, rec.size()) : pf_import_tlv_algs(kif, block, rec.size());
  auto* exp = ports ? pf_export_tlv_algports : pf_export_tlv_algs;
  pf_tlv_section_hdr q{};
  exp(kif, &q);
  std::vector<uint64_t> out(q.len / 8 + 1);
  auto* b = reinterpret_cast<pf_tlv_section_hdr*>(out.data());
  b->len = q.len;
  exp(kif, b);
  pf_purge_algs(kif);
  pf_purge_expired_alg_ports(kif, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 1) return 0;
  lumo::fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  // A copy of just the record, so that reads past it are caught.
  std::vector<uint8_t> rec(data + 1, data + size);
  const uint8_t* end = rec.data() + rec.size();
  switch (data[0] % 6) {
    case 0:
      Ruleset(rec.data(), end);
      break;
    case 1:
      State(kif, rec.data(), end);
      break;
    case 2:
      pf_import_tlv_misc(kif, rec.data(), rec.size());
      break;
    case 4:
    case 5:
      Gateways(kif, rec, data[0] % 6 == 5);
      break;
    default:
      if (rec.size() >= sizeof(pf_tlv_source_host_hdr)) {
        pf_import_tlv_source_host(kif, reinterpret_cast<const pf_tlv_source_host_hdr*>(rec.data()), rec.size());
      }
      break;
  }
  return 0;
}
