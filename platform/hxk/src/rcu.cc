// Read-copy-update domains: readers count per epoch; a barrier opens a new
// epoch and waits until no reader of an older one remains.
#include "platform/hxk/src/internal.h"

namespace hxk {

struct RCUDomainImpl {
  static constexpr uint32_t kMagic = 0x52435521;
  uint32_t magic = kMagic;
  std::string name;
  std::mutex mu;
  std::condition_variable left;
  uint64_t epoch = 1;
  std::map<uint64_t, uint64_t> readers;  // epoch -> readers still inside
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
  {
    std::lock_guard<std::mutex> lk(d->mu);
    if (!d->readers.empty()) {
      Panic(Format("RCU domain \"%s\" destroyed with readers inside", d->name.c_str()));
      return HXK_BUSY;
    }
  }
  d->magic = 0;
  delete d;
  return HXK_OK;
}

void hxk_RCUDomainEnter(hxk_RCUDomain domain, hxk_RCUCookie* cookie) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lk(d->mu);
    epoch = d->epoch;
    d->readers[epoch]++;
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
  std::lock_guard<std::mutex> lk(d->mu);
  auto r = d->readers.find(cookie);
  if (r != d->readers.end() && --r->second == 0) {
    d->readers.erase(r);
    d->left.notify_all();
  }
}

HXK_ReturnStatus hxk_RCUDomainBarrier(hxk_RCUDomain domain) {
  RCUDomainImpl* d = Valid(domain);
  if (!d) return HXK_INVALID_HANDLE;
  CheckMaySleep("RCU barrier");
  if (!Ctx().rcu.empty()) return HXK_BUSY;  // would wait for itself; the check panicked
  std::unique_lock<std::mutex> lk(d->mu);
  uint64_t last = d->epoch++;
  d->left.wait(lk, [&] { return d->readers.empty() || d->readers.begin()->first > last; });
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
