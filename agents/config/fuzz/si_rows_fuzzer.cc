// Store rows of any content through the service-insertion intake, with
// passes and the command socket's views in between; every device command
// must carry one entry of its command's size, and every NSH entry a service
// index the hop array can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/si/si_main.h"
#include "agents/config/si/si_wire.h"
#include "agents/config/statecache/state_cache.h"

namespace {

using namespace CfgAgent;

const uint32_t kTypes[] = {SI_REDIRECTION_POLICY, SI_SERVICE_CHAIN, SI_SERVICE_PATH, 77};

// A code outside the three gives 0, so CheckedDevice aborts on it unless its header also declares
// an entry size of 0.
uint32_t EntrySize(uint32_t code) {
  switch (code) {
    case SI_CMD_ADD_CHAIN_ENTRIES:
      return sizeof(SiChainEntry);
    case SI_CMD_ADD_NSH_ENTRIES:
      return sizeof(SiNshEntry);
    case SI_CMD_FAIL_UNFAIL_SPI:
      return sizeof(SiFailUnfailEntry);
    default:
      return 0;
  }
}

// Deletes carry a SiDelEntryHeader and other commands a SiEntryHeader, which adds the entry's size
// and address. Each header's length is checked before the header is copied from the address in the
// argument.
int CheckedDevice(unsigned request, void* argument) {
  SiCommandArg arg;
  std::memcpy(&arg, argument, sizeof arg);
  if (arg.command != request) std::abort();
  if (request == SI_CMD_DELETE_CHAIN_ENTRIES || request == SI_CMD_DELETE_NSH_ENTRIES) {
    if (arg.headerLength != sizeof(SiDelEntryHeader)) std::abort();
    SiDelEntryHeader header;
    std::memcpy(&header, reinterpret_cast<const void*>(arg.header), sizeof header);
    if (header.count != 1) std::abort();
    return 0;
  }
  if (arg.headerLength != sizeof(SiEntryHeader)) std::abort();
  SiEntryHeader header;
  std::memcpy(&header, reinterpret_cast<const void*>(arg.header), sizeof header);
  if (header.count != 1 || header.entrySize != EntrySize(request)) std::abort();
  if (request == SI_CMD_ADD_NSH_ENTRIES) {
    SiNshEntry entry;
    std::memcpy(&entry, reinterpret_cast<const void*>(header.entries), sizeof entry);
    // Service indexes run from 1 to kSiMaxHops, both included.
    if (entry.si == 0 || entry.si > kSiMaxHops) std::abort();
  }
  // Some calls fail so that the app's error paths run too: an odd request code fails when bit 4 of
  // the entry's address is set, as in an address ending in 0x50 but not 0x40.
  return (request & 1) != 0 && (header.entries & 0x10) != 0 ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<SIMain> app(new SIMain(cache.get(), nullptr, nullptr));
  app->SetDeviceIoctl(CheckedDevice);
  app->SetOverlayIoctl([](unsigned, void*) { return 0; });
  FuzzReader in(data, size);
  while (in.more()) {
    // Bit 0 is the full-sync flag, bit 1 runs a pass, bit 2 reads the views, and the upper four
    // bits are a number for the views. So 0x36 is a delta batch with a pass, then views asked with
    // 3 and 2.
    const uint8_t control = in.byte();
    UpdateList rows;
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      const uint32_t type = in.pick(kTypes);
      const uint32_t op = in.byte() % 4;
      // Read in its own statement so its bytes come before the value's; two reads among one call's
      // arguments would have no fixed order.
      std::string id = in.bytes(in.byte() % 24);
      rows.emplace_back(type, std::move(id), op, 0, in.bytes(in.u16() % 4096));
    }
    app->UpdateDesiredState(rows, (control & 1) != 0);
    if ((control & 2) != 0) {
      // The pass runs under both locks, the cache lock taken first. Code that takes them in the
      // opposite order on another thread could deadlock with this.
      std::lock_guard<std::mutex> held(app->cacheLock());
      std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
      app->processUpdates();
    }
    if ((control & 4) != 0) {
      std::list<SiServicePath> paths;
      app->GetOrderedServicePaths(paths, control >> 4, control & 3);
      SiServicePath selected;
      app->GetSelectedServicePath(selected, control >> 4);
    }
  }
  return 0;
}
