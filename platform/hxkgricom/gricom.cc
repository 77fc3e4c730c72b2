/*
 * Keeps a registry of message endpoints, doorbells and shared page runs, one per current host or a
 * process-wide one when there is none. Create files an Endpoint under its 64-bit handle; sending
 * or ringing looks it up, then runs its callback on the calling thread under that endpoint's own
 * lock. The registry lock is released before a callback starts, so callbacks can use this API in
 * turn. Page runs are memory files filed by first page number, which lets a page number or machine
 * address be turned back into a pointer.
 */
#include "hxk/gricom.h"

#include "hxk/chardev.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/hxk/host.h"
#include "platform/hxkgricom/internal.h"

namespace {

constexpr uint64_t kPage = 4096;

struct Endpoint {
  // Creation sets just one of recv and ring, and that one tells a datagram endpoint from a
  // doorbell. Both are null once the handle is destroyed.
  hxk_GricomRecvFn recv = nullptr;
  hxk_GricomDoorbellFn ring = nullptr;
  void* cbData = nullptr;
  // Not recursive: a callback that sends to, rings or destroys its own handle would block forever.
  std::mutex calling;  // held while a callback runs; destroy takes it to wait
};

struct Registry {
  Registry() = default;
  explicit Registry(hxk::Host&) {}
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Endpoint>> endpoints;
  uint32_t nextResource = 1;
  // Machine pages: runs by first page number.
  std::map<uint64_t, hxk_SharedPages> runs;
  // Only ever grows, so a number from a destroyed run is not handed out again for another one.
  uint64_t nextMpn = 0x100000;
  // User views made for a device's client: {first page, address}.
  std::set<std::pair<uint64_t, uint64_t>> deviceViews;
};

Registry& R() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<Registry>();
  static Registry alone;
  return alone;
}

bool Valid(hxk_GricomHandle h) {
  return !(h.context == HXK_GRICOM_INVALID && h.resource == HXK_GRICOM_INVALID);
}

HXK_ReturnStatus Create(uint32_t context, uint32_t resource, std::shared_ptr<Endpoint> ep,
                        hxk_GricomHandle* out) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  // The invalid value asks for a free number. The counter goes from 0xfffffffe back to 1, so it
  // yields neither 0 nor the invalid value, and the loop skips numbers already taken in this
  // context.
  if (resource == HXK_GRICOM_INVALID) {
    do {
      resource = r.nextResource++;
      if (r.nextResource == HXK_GRICOM_INVALID) r.nextResource = 1;
    } while (r.endpoints.count(hxk_GricomHandleToU64({context, resource})));
  }
  uint64_t key = hxk_GricomHandleToU64({context, resource});
  if (r.endpoints.count(key)) return HXK_EXISTS;
  r.endpoints[key] = std::move(ep);
  *out = {context, resource};
  return HXK_OK;
}

// The `doorbell` flag must match the endpoint's kind, so a datagram handle passed to the doorbell
// call gives HXK_NOT_FOUND and stays registered.
HXK_ReturnStatus Destroy(hxk_GricomHandle h, bool doorbell) {
  Registry& r = R();
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.endpoints.find(hxk_GricomHandleToU64(h));
    if (it == r.endpoints.end() || (it->second->ring != nullptr) != doorbell) return HXK_NOT_FOUND;
    ep = std::move(it->second);
    r.endpoints.erase(it);
  }
  // Erasing stops new lookups, but a sender may already hold the endpoint from Find. Taking
  // `calling` waits for a running callback, and clearing the pointers makes a sender that gets the
  // lock later return HXK_NOT_FOUND.
  std::lock_guard<std::mutex> wait(ep->calling);
  ep->recv = nullptr;
  ep->ring = nullptr;
  return HXK_OK;
}

// Returns shared ownership, so the endpoint outlives a concurrent Destroy until the caller is done
// with it.
std::shared_ptr<Endpoint> Find(uint64_t key) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.endpoints.find(key);
  return it == r.endpoints.end() ? nullptr : it->second;
}

}  // namespace

namespace hxk::gricom::internal {

int FindRun(uint64_t mpn, uint64_t* firstMpn, uint32_t* pages) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  // upper_bound gives the first run starting after mpn, so the one before it is the only
  // candidate. With a run of 4 pages at 0x100000, page 0x100003 is inside and 0x100004 is not.
  auto it = r.runs.upper_bound(mpn);
  if (it == r.runs.begin()) return -1;
  --it;
  if (mpn >= it->first + it->second.pages) return -1;
  *firstMpn = it->first;
  *pages = it->second.pages;
  // The duplicate belongs to the caller, who closes it; it stays usable even if the run is
  // destroyed meanwhile.
  return fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
}

void EnsureRegistry() { R(); }

}  // namespace hxk::gricom::internal

extern "C" {

// Context goes in the high half: {1, 5} becomes 0x0000000100000005.
uint64_t hxk_GricomHandleToU64(hxk_GricomHandle h) {
  return (static_cast<uint64_t>(h.context) << 32) | h.resource;
}

hxk_GricomHandle hxk_GricomHandleFromU64(uint64_t v) {
  return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

HXK_ReturnStatus hxk_GricomDatagramCreate(uint32_t context, uint32_t resource, hxk_GricomRecvFn fn,
                                          void* cbData, hxk_GricomHandle* out) {
  if (fn == nullptr || out == nullptr || context == HXK_GRICOM_INVALID) return HXK_BAD_PARAM;
  auto ep = std::make_shared<Endpoint>();
  ep->recv = fn;
  ep->cbData = cbData;
  return Create(context, resource, std::move(ep), out);
}

HXK_ReturnStatus hxk_GricomDatagramDestroy(hxk_GricomHandle h) {
  if (!Valid(h)) return HXK_BAD_PARAM;
  return Destroy(h, false);
}

HXK_ReturnStatus hxk_GricomDatagramSend(const hxk_GricomDatagram* dg, uint64_t length) {
  // The length test comes first so the subtraction cannot wrap, and subtracting rather than adding
  // keeps a huge payloadSize from overflowing. With the 24-byte header, a length of 32 allows a
  // payload of up to 8.
  if (dg == nullptr || length < sizeof *dg || dg->payloadSize > length - sizeof *dg) return HXK_BAD_PARAM;
  std::shared_ptr<Endpoint> ep = Find(dg->destination);
  if (!ep) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(ep->calling);
  if (ep->recv == nullptr) return HXK_NOT_FOUND;
  ep->recv(ep->cbData, dg);
  return HXK_OK;
}

HXK_ReturnStatus hxk_GricomDoorbellCreate(uint32_t context, hxk_GricomDoorbellFn fn, void* cbData,
                                          hxk_GricomHandle* out) {
  if (fn == nullptr || out == nullptr || context == HXK_GRICOM_INVALID) return HXK_BAD_PARAM;
  auto ep = std::make_shared<Endpoint>();
  ep->ring = fn;
  ep->cbData = cbData;
  return Create(context, HXK_GRICOM_INVALID, std::move(ep), out);
}

HXK_ReturnStatus hxk_GricomDoorbellDestroy(hxk_GricomHandle h) {
  if (!Valid(h)) return HXK_BAD_PARAM;
  return Destroy(h, true);
}

HXK_ReturnStatus hxk_GricomDoorbellRing(hxk_GricomHandle h) {
  std::shared_ptr<Endpoint> ep = Find(hxk_GricomHandleToU64(h));
  if (!ep) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(ep->calling);
  // Null for a destroyed doorbell and also for a datagram endpoint, which cannot be rung.
  if (ep->ring == nullptr) return HXK_NOT_FOUND;
  ep->ring(ep->cbData);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SharedPagesCreate(uint32_t pages, hxk_SharedPages* out) {
  if (pages == 0 || out == nullptr) return HXK_BAD_PARAM;
  int fd = memfd_create("hxk-shared-pages", MFD_CLOEXEC);
  if (fd < 0) return HXK_NO_MEMORY;
  uint64_t bytes = pages * kPage;
  void* k = MAP_FAILED;
  // ftruncate gives the file its size, filled with zeros. If it fails, k stays MAP_FAILED and both
  // failures share one cleanup.
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
    k = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (k == MAP_FAILED) {
    close(fd);
    return HXK_NO_MEMORY;
  }
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  *out = {fd, k, pages, r.nextMpn};
  r.nextMpn += pages;
  r.runs[out->firstMpn] = *out;
  return HXK_OK;
}

HXK_ReturnStatus hxk_SharedPagesDestroy(hxk_SharedPages* sp) {
  if (sp == nullptr || sp->kaddr == nullptr) return HXK_BAD_PARAM;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.mu);
    // The run leaves the registry before its mapping goes, so no lookup can return an address that
    // is already unmapped. Pointers obtained earlier become invalid here.
    r.runs.erase(sp->firstMpn);
  }
  munmap(sp->kaddr, sp->pages * kPage);
  close(sp->fd);
  // These values make a second destroy or a later MapUser on the same struct return HXK_BAD_PARAM.
  sp->kaddr = nullptr;
  sp->fd = -1;
  return HXK_OK;
}

HXK_ReturnStatus hxk_SharedPagesMapUser(const hxk_SharedPages* sp, uint64_t* userAddr) {
  if (sp == nullptr || userAddr == nullptr || sp->fd < 0) return HXK_BAD_PARAM;
  // In a device operation the user is the device's client, maybe another
  // process; elsewhere it is this one.
  HXK_ReturnStatus st = hxk_CharDevMapUser(sp->fd, sp->pages * kPage, userAddr);
  if (st == HXK_OK) {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.mu);
    // Remembered so that UnmapUser knows this address is a client's and not one of this process.
    r.deviceViews.insert({sp->firstMpn, *userAddr});
    return HXK_OK;
  }
  // Only HXK_NOT_SUPPORTED leads to a mapping in this process; other failures go to the caller.
  if (st != HXK_NOT_SUPPORTED) return st;
  void* u = mmap(nullptr, sp->pages * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, sp->fd, 0);
  if (u == MAP_FAILED) return HXK_NO_MEMORY;
  *userAddr = reinterpret_cast<uint64_t>(u);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SharedPagesUnmapUser(const hxk_SharedPages* sp, uint64_t userAddr) {
  if (sp == nullptr || userAddr == 0) return HXK_BAD_PARAM;
  bool device;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> g(r.mu);
    // Erasing both tests and forgets the view, so a repeated unmap would no longer count as a
    // device view.
    device = r.deviceViews.erase({sp->firstMpn, userAddr}) != 0;
  }
  // A client's view is the client's to drop (outside its operations, when it
  // closes); never unmap its address here, where it may be anything.
  if (device) {
    HXK_ReturnStatus st = hxk_CharDevUnmapUser(userAddr, sp->pages * kPage);
    // Not supported here means there is no device operation to unmap through, and the view is left
    // to the client.
    return st == HXK_NOT_SUPPORTED ? HXK_ReturnStatus(HXK_OK) : st;
  }
  return munmap(reinterpret_cast<void*>(userAddr), sp->pages * kPage) == 0 ? HXK_OK : HXK_BAD_PARAM;
}

void* hxk_SharedPagesLookup(uint64_t mpn) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.runs.upper_bound(mpn);
  if (it == r.runs.begin()) return nullptr;
  --it;
  if (mpn >= it->first + it->second.pages) return nullptr;
  // Runs are mapped contiguously, so the third page of a run is kaddr + 2 x 4096.
  return static_cast<char*>(it->second.kaddr) + (mpn - it->first) * kPage;
}

}  // extern "C"

extern "C" void* hxk_MA2VA(uint64_t machAddr) {
  constexpr uint64_t kHeapBit = 1ull << 63;
  // The remaining 63 bits are the pointer itself, with no lookup. Otherwise 0x100002010 splits
  // into page 0x100002 and offset 0x10.
  if (machAddr & kHeapBit) return reinterpret_cast<void*>(machAddr & ~kHeapBit);
  void* page = hxk_SharedPagesLookup(machAddr >> 12);
  return page ? static_cast<char*>(page) + (machAddr & 0xfff) : nullptr;
}
