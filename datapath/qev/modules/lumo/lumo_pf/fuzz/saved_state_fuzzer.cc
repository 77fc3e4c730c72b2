// A filter's saved state as another host or an older module hands it
// over: imported whole through the solution's callback, then written out
// again in the newest version.  The input is the blob.
#include <cstring>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/pf_export.h"
#include "fuzz_engine.h"

namespace {

lumo::fuzzing::FuzzEngine* Engine() {
  static lumo::fuzzing::FuzzEngine* e = lumo::fuzzing::FuzzEngine::Make();
  return e;
}

constexpr uint32_t kNewest = 1100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo;
  fuzzing::FuzzEngine* e = Engine();
  pf_filter_glue* g = e->glue();
  // A buffer of exactly the input's bytes, so that a read past the blob
  // is caught.
  std::vector<uint8_t> blob(data, data + size);
  PFImportState(g, blob.data(), uint32_t(blob.size()));
  uint32_t v = kNewest;
  pfioctl_buf(e->kif(), DIOCSETEXPORTVER, &v, sizeof v, 2);
  uint32_t len = 0;
  if (PFGetSavedStateLen(g, &len) == 0 && len > 0 && len < (1u << 24)) {
    std::vector<uint8_t> out(len);
    PFExportState(g, out.data(), &len);
  }
  e->Reset();
  return 0;
}
