// Table images as a migrating or upgrading configuration side hands them
// over, imported into a filter, then listed and cleared again.
//
// Input: byte 0 picks the form (0 version 5, 1 version 6, 2 version 500,
// 3 the element form, 4 a table command); the rest is the image, head
// included.  The head's size words are cut to what the input holds, as
// the command's copy-in would.  A table command's input is one byte that
// picks the command, then its record with the elements inline, whose
// counts are checked against the input's length as a caller holding the
// record would.
#include <cstring>

#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

const uint32_t kTableCmds[] = {
    lumo::DIOCRCLRTABLES, lumo::DIOCRADDTABLES, lumo::DIOCRDELTABLES,    lumo::DIOCRGETTABLES,
    lumo::DIOCRGETTSTATS, lumo::DIOCRCLRTSTATS, lumo::DIOCRCLRADDRS,     lumo::DIOCRADDADDRS,
    lumo::DIOCRDELADDRS,  lumo::DIOCRGETADDRS,  lumo::DIOCRGETASTATS,    lumo::DIOCRCLRASTATS,
    lumo::DIOCRTSTADDRS,  lumo::DIOCRSETTFLAGS, lumo::DIOCRGETTFLAGS,    lumo::DIOCRSETADDRVALID,
    lumo::DIOCRGETADDRVALID, lumo::DIOCRINADEFINE,
};

void TableCommand(lumo::pfi_kif* kif, std::vector<uint8_t>& in) {
  uint32_t cmd = kTableCmds[in[0] % (sizeof kTableCmds / sizeof kTableCmds[0])];
  // The record starts aligned, as a copy-in buffer does.
  std::vector<uint64_t> rec((in.size() - 1 + 7) / 8);
  memcpy(rec.data(), in.data() + 1, in.size() - 1);
  lumo::pfioctl_buf(kif, cmd, rec.data(), in.size() - 1, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 1 + 16) return 0;
  lumo::fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  uint8_t form = data[0] % 5;
  std::vector<uint8_t> img(data + 1, data + size);
  if (form == 4) {
    TableCommand(kif, img);
  } else if (form < 3) {
    static const uint32_t kVersions[] = {5, 6, 500};
    kif->export_version = kVersions[form];
    auto* head = reinterpret_cast<pfr_tables_buf*>(img.data());
    uint32_t room = uint32_t(img.size() - sizeof(pfr_tables_buf));
    if (head->total_size > room) head->total_size = room;
    pfioctl(kif, nullptr, DIOCTABLESIMPORT, img.data(), 2, nullptr);
    // What came in goes out again.
    std::vector<uint8_t> out(sizeof(pfr_tables_buf) + 4096);
    reinterpret_cast<pfr_tables_buf*>(out.data())->total_size = 4096;
    pfioctl(kif, nullptr, DIOCTABLESEXPORT, out.data(), 2, nullptr);
  } else {
    rw_wlock(&kif->lock);
    pfr_import_tlv_tables(kif, img.data(), img.size());
    std::vector<uint8_t> out(4096);
    uint32_t room = uint32_t(out.size());
    memcpy(out.data() + 4, &room, 4);
    pfr_export_tlv_tables(kif, out.data(), nullptr);
    rw_wunlock(&kif->lock);
  }
  rw_wlock(&kif->lock);
  pfr_free_all_tables(kif);
  rw_wunlock(&kif->lock);
  e->Reset();
  return 0;
}
