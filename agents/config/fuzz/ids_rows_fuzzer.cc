// Store rows of any content through the IDS message cache and its profile
// store, batch by batch, with a pass's takes in between; the engine files
// go to a directory of the fuzzer's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/ids/ids_msg_cache.h"
#include "agents/config/runtime/logger.h"

namespace {

using namespace CfgAgent;

const uint32_t kTypes[] = {110, 128, 129, 136, 174, 77};

const std::string& FilesDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/ids-rows-fuzz-XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentIdsLogLevel = LEVEL_OFF;
  std::mutex lock;
  boost::intrusive_ptr<IDSMsgCache> cache(new IDSMsgCache(&lock, nullptr));
  cache->initialize(FilesDir() + "/conf", FilesDir() + "/rules", FilesDir() + "/dump");
  FuzzReader in(data, size);
  while (in.more()) {
    const uint8_t control = in.byte();
    UpdateList rows;
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      const uint32_t type = in.pick(kTypes);
      const uint32_t op = in.byte() % 4;
      std::string id = in.bytes(in.byte() % 24);
      rows.emplace_back(type, std::move(id), op, 0, in.bytes(in.u16() % 4096));
    }
    cache->UpdateDesiredState(rows, (control & 1) != 0);
    if ((control & 2) != 0) {
      std::lock_guard<std::mutex> held(lock);
      TenantOps ops;
      cache->saveProfiles(ops);
      cache->ClearFlags();
    }
    if ((control & 4) != 0) {
      std::lock_guard<std::mutex> held(lock);
      cache->synchronize({{"stranger", static_cast<uint32_t>(control)}});
      cache->persist();
    }
  }
  return 0;
}
