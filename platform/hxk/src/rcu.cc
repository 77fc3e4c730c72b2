// Read-copy-update domains: readers count per epoch; a barrier opens a new
// epoch and waits until no reader of an older one remains.  Barriers run one
// at a time, so only the current epoch and the one before can hold readers:
// a counter per parity, and a reader's enter and exit are one atomic add
// each.
#include "platform/hxk/src/internal.h"

namespace hxk {

struct RCUDomainImpl {
  static constexpr uint32_t kMagic = 0x52435521;
  uint32_t magic = kMagic;
  std::atomic<uint64_t> epoch{1};
  std::atomic<uint64_t> readers[2] = {0, 0};  // by epoch parity
  std::atomic<bool> barrierWaits{false};
  std::string name;
  std::mutex barrierMu;  // one barrier at a time
  std::mutex mu;         // with left: a barrier sleeps, the last reader wakes it
  std::condition_variable left;
};

namespace {

RCUDomainImpl* Valid(hxk_RCUDomain d) {
  auto* domain = reinterpret_cast<RCUDomainImpl*>(d);
  if (domain && domain->magic == RCUDomainImpl::kMagic) return domain;
  Panic(Format("%p is not a live RCU domain", (void*)d));
  return nullptr;
}

}  // namespace
}  // namespace hxk

using namespace hxk;

extern "C" {

size_t hxk_RCUDomainAllocSize(void) { return sizeof(RCUDomainImpl); }
size_t hxk_RCUDomainAlignment(void) { return alignof(RCUDomainImpl); }

HXK_ReturnStatus hxk_RCUDomainCreate(const hxk_RCUDomainCreateProps* props, hxk_RCUDomain* out) {
  if (!props || !out) return HXK_BAD_PARAM;
  auto* d = new RCUDomainImpl();
  d->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  *out = reinterpret_cast<hxk_RCUDomain>(d);
  return HXK_OK;
}

HXK_ReturnStatus hxk_RCUDomainDestroy(hxk_RCUDomain domain) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return HXK_INVALID_HANDLE;
  if (d->readers[0].load() + d->readers[1].load() != 0) {
    Panic(Format("RCU domain \"%s\" destroyed with readers inside", d->name.c_str()));
    return HXK_BUSY;
  }
  d->magic = 0;
  delete d;
  return HXK_OK;
}

void hxk_RCUDomainEnter(hxk_RCUDomain domain, hxk_RCUCookie* cookie) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return;
  uint64_t epoch;
  for (;;) {
    epoch = d->epoch.load();
    d->readers[epoch & 1].fetch_add(1);
    // A barrier that opened a new epoch meanwhile may have counted this
    // parity already; count again under the new one.
    if (d->epoch.load() == epoch) break;
    d->readers[epoch & 1].fetch_sub(1);
  }
  Ctx().rcu.push_back(RcuSection{d, epoch});
  if (cookie) *cookie = epoch;
}

void hxk_RCUDomainExit(hxk_RCUDomain domain, hxk_RCUCookie cookie) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return;
  auto& sections = Ctx().rcu;
  auto it = sections.rbegin();
  while (it != sections.rend() && !(it->domain == d && it->epoch == cookie)) ++it;
  if (it == sections.rend()) {
    Panic(Format("RCU domain \"%s\" left without being entered", d->name.c_str()));
    return;
  }
  sections.erase(std::next(it).base());
  if (d->readers[cookie & 1].fetch_sub(1) == 1 && d->barrierWaits.load()) {
    std::lock_guard<std::mutex> lk(d->mu);
    d->left.notify_all();
  }
}

HXK_ReturnStatus hxk_RCUDomainBarrier(hxk_RCUDomain domain) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return HXK_INVALID_HANDLE;
  CheckMaySleep("RCU barrier");
  if (!Ctx().rcu.empty()) return HXK_BUSY;  // would wait for itself; the check panicked
  std::lock_guard<std::mutex> one(d->barrierMu);
  uint64_t last = d->epoch.fetch_add(1);
  std::atomic<uint64_t>& older = d->readers[last & 1];
  std::unique_lock<std::mutex> lk(d->mu);
  d->barrierWaits.store(true);
  d->left.wait(lk, [&] { return older.load() == 0; });
  d->barrierWaits.store(false);
  return HXK_OK;
}

hxk_Bool hxk_RCUReadIfEqualWritePtr(void** location, void* expected, void* desired) {
  return __atomic_compare_exchange_n(location, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? HXK_TRUE
             : HXK_FALSE;
}

void hxk_RCUDomainAssertIsReader(hxk_RCUDomain domain) {
  auto* d = reinterpret_cast<RCUDomainImpl*>(domain);
  for (const RcuSection& s : Ctx().rcu) {
    if (s.domain == d) return;
  }
  Panic(Format("not inside a section of RCU domain \"%s\"", d ? d->name.c_str() : "?"));
}

}  // extern "C"
