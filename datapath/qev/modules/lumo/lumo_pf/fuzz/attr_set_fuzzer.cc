// Attribute-set images as another host hands them over, imported into a
// filter and exported again, and attribute requests of older versions.
//
// Input: byte 0 odd: an older request follows, checked against the
// input's length and imported as the command's caller does; bit 1 set: a
// table image in element form follows whose addresses may be older table
// attributes, imported within the input's length, exported again and the
// tables dropped; else: the image follows, head included (u32 set count,
// u32 length), the head's length cut to what the input holds, as the
// command's copy-in would.
#include <cstring>
#include <vector>

#include "fuzz_engine.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_table.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 9) return 0;
  pfi_kif* kif = Engine()->kif();
  bool older = data[0] & 1;
  ++data;
  --size;
  if (older) {
    std::vector<uint8_t> req(data, data + size);
    pfioctl_buf(kif, DIOCIMPORTTLVATTRSOLD, req.data(), req.size(), 2);
    pfa_purge_expired_attr_conn(kif, 1);
    return 0;
  }

  if (data[-1] & 2) {
    std::vector<uint8_t> img(data, data + size);
    rw_wlock(&kif->lock);
    pfr_import_tlv_tables(kif, img.data(), img.size());
    std::vector<uint8_t> out(4096);
    uint32_t room = uint32_t(out.size());
    memcpy(out.data() + 4, &room, 4);
    pfr_export_tlv_tables(kif, out.data(), nullptr);
    pfr_free_all_tables(kif);
    rw_wunlock(&kif->lock);
    return 0;
  }

  std::vector<uint8_t> img(data, data + size);
  uint32_t length;
  memcpy(&length, img.data() + 4, 4);
  if (length > size) length = uint32_t(size);
  memcpy(img.data() + 4, &length, 4);
  pfioctl(kif, nullptr, DIOCIMPORTTLVATTRS, img.data(), 2, nullptr);

  std::vector<uint8_t> exp(8, 0);
  pfioctl(kif, nullptr, DIOCEXPORTTLVATTRS, exp.data(), 2, nullptr);
  uint32_t need;
  memcpy(&need, exp.data() + 4, 4);
  exp.assign(need < 8 ? 8 : need, 0);
  memcpy(exp.data() + 4, &need, 4);
  pfioctl(kif, nullptr, DIOCEXPORTTLVATTRS, exp.data(), 2, nullptr);

  pfa_purge_expired_attr_conn(kif, 1);
  return 0;
}
