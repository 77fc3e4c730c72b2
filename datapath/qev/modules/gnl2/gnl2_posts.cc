// Calls kept while this thread holds an instance lock, run in their order
// once it holds none (see GNL2_WhenUnlocked).
#include <cstring>

#include "gnl2_int.h"
#include "hxk/portset_class.h"

struct GNL2_KeptCall {
  GNL2_KeptCall* next;
  void (*fn)(uint32_t port, const void* data, uint32_t len);
  uint32_t port;
  uint32_t len;
  uint8_t data[GNL2_KEPT_DATA_MAX];
};

namespace {

GNL2_THREAD_LOCAL GNL2_KeptCall* keptTail = nullptr;
GNL2_THREAD_LOCAL bool keptRunning = false;

void AdvertiseRxFilter(uint32_t port, const void* data, uint32_t) {
  const bool logFailure = data != nullptr && *static_cast<const uint8_t*>(data) != 0;
  HXK_ReturnStatus st = hxk_PortAdvertiseRxFilter(port);
  if (st != HXK_OK && logFailure) GNL2_ERR(st, "[port:0x%x] Failed to advertise RX filter", port);
}

}  // namespace

void GNL2_WhenUnlocked(void (*fn)(uint32_t, const void*, uint32_t), uint32_t port, const void* data, uint32_t len) {
  if (len > GNL2_KEPT_DATA_MAX) len = GNL2_KEPT_DATA_MAX;
  auto* c = gnl2InstanceLocksHeld != 0 ? GNL2_New<GNL2_KeptCall>() : nullptr;
  if (c == nullptr) {
    // No lock held; or no memory, where running it now is the lesser harm.
    fn(port, data, len);
    return;
  }
  c->fn = fn;
  c->port = port;
  c->len = len;
  if (len != 0) std::memcpy(c->data, data, len);
  if (gnl2KeptCalls == nullptr) gnl2KeptCalls = c;
  else keptTail->next = c;
  keptTail = c;
}

void GNL2_RunKeptCalls() {
  // A kept call may lock an instance itself and keep more: they join the
  // list and run in turn, after it.
  if (keptRunning) return;
  keptRunning = true;
  while (GNL2_KeptCall* c = gnl2KeptCalls) {
    gnl2KeptCalls = c->next;
    if (gnl2KeptCalls == nullptr) keptTail = nullptr;
    c->fn(c->port, c->len != 0 ? c->data : nullptr, c->len);
    GNL2_Free(c);
  }
  keptRunning = false;
}

void GNL2_RenewRxFilter(uint32_t port, bool logFailure) {
  hxk_PortRemoveRxFilter(port);
  const uint8_t log = logFailure ? 1 : 0;
  GNL2_WhenUnlocked(AdvertiseRxFilter, port, &log, 1);
}
