// Table images as a migrating or upgrading configuration side hands them
// over, imported into a filter, then listed and cleared again.
//
// Input: byte 0 picks the form (0 version 5, 1 version 6, 2 version 500,
// 3 the element form); the rest is the image, head included.  The head's
// size words are cut to what the input holds, as the command's copy-in
// would.
#include <cstring>

#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  if (size < 1 + 16) return 0;
  lumo::fuzzing::FuzzEngine* e = Engine();
  pfi_kif* kif = e->kif();
  uint8_t form = data[0] % 4;
  std::vector<uint8_t> img(data + 1, data + size);
  if (form < 3) {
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
