// STT segments from the underlay into reassembly: the input is a run of
// records {op, mapped, length (2 bytes), frame}; op bit 0 moves the clock
// past the expiry and sweeps. Whole frames that come out must read as one
// STT frame, and nothing may be read past a segment.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <unistd.h>

#include "gnl2_int.h"
#include "gnl2_sttfrag.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "tests/log_standin.h"

// The rest of the module, as reassembly sees it.
hxk_ModuleID gnl2ModuleID = 0;
hxk_LogHandle gnl2LogHandle = nullptr;
hxk_LogHandle gnl2LogThrotHandle = nullptr;
uint32_t gnl2StatsLevel = 2;
namespace {
int64_t gNowMs = 0;
}
int64_t GNL2_NowMs() { return gNowMs; }
int GNL2_LogLevel(hxk_LogHandle) { return 5; }
GNL2_TEST_LOG_LINE(nullptr, nullptr)
void* __GNL2_Alloc(hxk_HeapID, uint32_t size, const void*) { return std::calloc(1, size); }
void __GNL2_Free(hxk_HeapID, void* block) { std::free(block); }
hxk_LockDomainID OZN_LockGetDomainID(void) { return HXK_INVALID_LOCK_DOMAIN_ID; }

namespace {

struct World {
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  GNL2_Instance instance{};
};

World* Make() {
  auto* w = new World;
  hxk::HostConfig c;
  c.root = std::filesystem::temp_directory_path() / ("sttfrag-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(c.root);
  c.manualClock = true;
  w->host = std::make_unique<hxk::Host>(c);
  w->scope = std::make_unique<hxk::Host::Scope>(*w->host);
  return w;
}

void Check(hxk_PktList* out) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(out)) {
    uint32_t len = hxk_PktFrameLenGet(p);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len]);
    if (hxk_PktCopyBytesOut(bytes.get(), len, 0, p) != HXK_OK || len < 86) std::abort();
    const uint8_t* h = bytes.get();
    if (uint32_t(h[16] << 8 | h[17]) + 14 != len || uint32_t(h[38] << 8 | h[39]) + 54 != len || h[40] || h[41])
      std::abort();
    hxk_PktRelease(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Make();
  OZN_PktFragsHash* table = nullptr;
  if (OZN_PktFragsHashInit(&table, nullptr, &w->instance) != HXK_OK) std::abort();
  size_t at = 0;
  int records = 0;
  while (at + 4 <= size && records++ < 64) {
    uint8_t op = data[at], mapped = data[at + 1];
    uint32_t len = uint32_t(data[at + 2]) << 8 | data[at + 3];
    at += 4;
    len = std::min<uint32_t>(len, static_cast<uint32_t>(size - at));
    if (op & 1) {
      gNowMs += OZN_STT_FRAG_EXPIRY_MS;
      OZN_PktFragRemoveExpired(table);
    }
    if (len == 0) continue;
    hxk_Pkt* p = hxk::net::PacketFromBytes(std::span<const uint8_t>(data + at, len), mapped ? mapped : len,
                                            HXK_PKT_DEFAULT_HEADROOM, 16);
    at += len;
    hxk_PktList out;
    hxk_PktListInit(&out);
    uint32_t vni = 0;
    OZN_ReassemblePktSTT(table, &p, &out, &vni);
    if (p != nullptr) std::abort();  // taken whatever the result
    Check(&out);
  }
  OZN_PktFragsHashDestroy(table);
  return 0;
}
