// The chain table's migration blob as the new host takes it, on one started
// module per process. Input: the blob. A blob refused as malformed must
// leave the table as it was; whatever was taken saves again and restores
// into itself without adding a chain. Every input ends with the tables
// emptied, so inputs do not build on one another.
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "lumo_init.h"
#include "lumo_si_internal.h"
#include "lumo_si_valtry.h"
#include "platform/hxk/host.h"

namespace {

struct Module {
  ozn::testing::TempDir root{"lumo-si-valtry-fuzz"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;

  Module() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    lumo::LumoStartParams p;
    p.purgeWorld = false;
    if (lumo::LumoStart(p) != HXK_OK) abort();
  }
};

Module& Get() {
  static Module* m = new Module;
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Get();
  const HXK_ReturnStatus st = lumo::LUMOSIValtryRestore(data, size, lumo::kSiValtryElapsedMs);
  const uint64_t chains = lumo::LUMOSIGetServiceHashTblSize();
  if (st == HXK_BAD_PARAM && chains != 0) abort();
  std::vector<uint8_t> again(lumo::LUMOSIGetSaveLen());
  uint64_t written = 0;
  lumo::LUMOSIMigrationSaveTlv(again.data(), again.size(), &written);
  if (written != again.size()) abort();
  if (lumo::LUMOSIValtryRestore(again.data(), again.size(), lumo::kSiValtryElapsedMs) != HXK_OK ||
      lumo::LUMOSIGetServiceHashTblSize() != chains)
    abort();
  lumo::LUMOSI_DestroyAlltables();
  return 0;
}
