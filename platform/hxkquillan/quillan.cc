// The enhanced datapath's host side: buffer pool, conversions, affinities,
// the DPDK environment and the operations registration.
#include "hxk/quillan.h"

#include "hxk/event.h"

#include <rte_eal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cpuid.h>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "hxk/hxk.h"
#include "hxk/port.h"
#include "hxk/uplink.h"
#include "hxk/world.h"

// The module's switch and port, known here only by their handles.
struct QuillanSwitch;
struct QuillanPort;

namespace {

struct Pool {
  std::mutex mu;
  bool exists = false;
  int fd = -1;
  uint8_t* base = nullptr;
  size_t bytes = 0;
  std::vector<hxk_QuillanMbuf> mbufs;
  std::vector<hxk_QuillanMbuf*> free;
};
Pool& P() {
  static Pool p;
  return p;
}

struct State {
  std::mutex mu;
  int sse42 = -1, crc64 = -1;
  std::vector<uint64_t> nodes{1};
  void* ops = nullptr;
  hxk_QuillanOpsHandle handle = 0;
  HXK_ReturnStatus failNext = HXK_OK;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint64_t>> vmProps;
  std::map<std::string, uint64_t> deviceAffinity;
  std::map<hxk_PortID, uint32_t> portVM;
  std::map<std::pair<hxk_PortID, uint32_t>, std::vector<uint8_t>> uplinkCaps;
};
State& S() {
  static State s;
  return s;
}

// Where the host's commands go: the module's switch of each activated
// portset and its attached ports. Commands hold the lock shared for the
// whole call, so a deactivation or detach (exclusive) never frees what a
// running command still uses. Callers of commands may hold their portset
// while they wait for the lock, and the module's activation and
// deactivation take the portset: those run with the lock released, their
// switch entry null meanwhile (no command reaches it).
struct Routes {
  std::shared_mutex mu;
  std::map<hxk_Portset*, void*> switches;
  std::map<hxk_PortID, std::pair<hxk_Portset*, void*>> ports;
};
Routes& R() {
  static Routes r;
  return r;
}

// The handlers are called with the types the module defines them with: a
// call through any other function type is undefined (and the sanitizer
// stops on it). The handles stay opaque here.
using SwitchCommandFn = HXK_ReturnStatus (*)(QuillanSwitch*, uint32_t, uint32_t, void*, uint32_t, void*, uint32_t*);
using PortCommandFn = HXK_ReturnStatus (*)(QuillanPort*, uint32_t, uint32_t, void*, uint32_t, void*, uint32_t*);
using ActivateFn = HXK_ReturnStatus (*)(const char*, uint32_t, uint32_t, QuillanSwitch**, uint32_t*);
using SwitchFn = HXK_ReturnStatus (*)(QuillanSwitch*);
using PortFn = HXK_ReturnStatus (*)(QuillanPort*);
using AttachFn = HXK_ReturnStatus (*)(QuillanSwitch*, uint32_t, void*, void*);
using RunFn = HXK_ReturnStatus (*)(uint32_t);

// Handler offsets in the module's record.
constexpr size_t kOpActivate = 24, kOpDeactivate = 32, kOpSwitchCmd = 40, kOpRun = 48, kOpAttach = 56,
                 kOpDetach = 64, kOpPortCmd = 88;

template <typename T>
T OpAt(void* ops, size_t off) {
  T fn;
  std::memcpy(&fn, static_cast<uint8_t*>(ops) + off, sizeof fn);
  return fn;
}

void* CurrentOps() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().ops;
}

HXK_ReturnStatus RouteSwitchCommand(hxk_Portset* ps, uint32_t cmd, void* record, uint32_t len, void* reply,
                                    uint32_t* replyLen) {
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  std::shared_lock<std::shared_mutex> g(R().mu);
  auto it = R().switches.find(ps);
  if (it == R().switches.end() || it->second == nullptr) return HXK_NOT_FOUND;
  return OpAt<SwitchCommandFn>(ops, kOpSwitchCmd)(static_cast<QuillanSwitch*>(it->second), cmd, 0, record, len, reply, replyLen);
}

HXK_ReturnStatus RoutePortCommand(hxk_PortID port, uint32_t cmd, uint32_t, void* record, uint32_t len, void* reply,
                                  uint32_t* replyLen) {
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  std::shared_lock<std::shared_mutex> g(R().mu);
  auto it = R().ports.find(port);
  if (it == R().ports.end()) return HXK_NOT_FOUND;
  return OpAt<PortCommandFn>(ops, kOpPortCmd)(static_cast<QuillanPort*>(it->second.second), cmd, 0, record, len, reply, replyLen);
}

void PostPortsetEvent(hxk_Portset* ps, uint32_t type, hxk_PortID port) {
  hxk_QuillanPortsetEvent ev{type, 4, port};
  (void)hxk_NetEventPortsetEventPost(ps, HXK_QUILLAN_PORTSET_EVENT, &ev);
}

hxk_QuillanOps HostOps() {
  hxk_QuillanOps o{};
  o.switchCommand = RouteSwitchCommand;
  o.portCommand = RoutePortCommand;
  return o;
}

constexpr uint32_t kBufBytes = HXK_QUILLAN_MBUF_HEADROOM + HXK_QUILLAN_MBUF_DATA;

}  // namespace

namespace hxk::quillan {
void SetCpuFeatures(int sse42, int crc32x64) {
  std::lock_guard<std::mutex> g(S().mu);
  S().sse42 = sse42;
  S().crc64 = crc32x64;
}
void SetMemAffinities(const uint64_t* list, uint32_t count) {
  std::lock_guard<std::mutex> g(S().mu);
  S().nodes.assign(list, list + count);
}
void SetVMProp(uint32_t worldID, uint32_t prop, const uint64_t* values, uint32_t count) {
  std::lock_guard<std::mutex> g(S().mu);
  if (values == nullptr)
    S().vmProps.erase({worldID, prop});
  else
    S().vmProps[{worldID, prop}].assign(values, values + count);
}
void SetVM(uint32_t worldID, std::initializer_list<uint64_t> homeAffinities, bool latencySensitive) {
  const uint64_t latency = latencySensitive ? ~0ull : 0;
  SetVMProp(worldID, HXK_QUILLAN_VMPROP_NUMA_HOME, homeAffinities.begin(),
            static_cast<uint32_t>(homeAffinities.size()));
  SetVMProp(worldID, HXK_QUILLAN_VMPROP_LATENCY, &latency, 1);
}
void SetDeviceMemAffinity(const char* device, uint64_t affinity) {
  std::lock_guard<std::mutex> g(S().mu);
  if (affinity == 0)
    S().deviceAffinity.erase(device);
  else
    S().deviceAffinity[device] = affinity;
}
void SetPortVM(hxk_PortID port, uint32_t worldID) {
  std::lock_guard<std::mutex> g(S().mu);
  if (worldID == 0)
    S().portVM.erase(port);
  else
    S().portVM[port] = worldID;
}
void SetUplinkCapability(hxk_PortID port, uint32_t cap, const void* data, uint32_t len) {
  std::lock_guard<std::mutex> g(S().mu);
  if (data == nullptr)
    S().uplinkCaps.erase({port, cap});
  else
    S().uplinkCaps[{port, cap}].assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
}
void FailNextRegistration(HXK_ReturnStatus st) {
  std::lock_guard<std::mutex> g(S().mu);
  S().failNext = st;
}
}  // namespace hxk::quillan

extern "C" {

HXK_ReturnStatus hxk_QuillanMbufPoolCreate(uint32_t minMBPerGB, uint32_t maxMBPerGB, uint32_t, uint32_t) {
  Pool& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  if (p.exists) return HXK_EXISTS;
  if (minMBPerGB == 0 || maxMBPerGB < minMBPerGB) return HXK_BAD_PARAM;
  // One GB of host memory's worth of the minimum: enough for any test and
  // bounded whatever the option says.
  size_t count = (static_cast<size_t>(minMBPerGB) << 20) / kBufBytes;
  if (count < 1024) count = 1024;
  if (count > 65536) count = 65536;
  int fd = memfd_create("quillan-mbuf-pool", MFD_CLOEXEC);
  if (fd < 0) return HXK_NO_MEMORY;
  size_t bytes = count * kBufBytes;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return HXK_NO_MEMORY;
  }
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return HXK_NO_MEMORY;
  }
  p.fd = fd;
  p.base = static_cast<uint8_t*>(base);
  p.bytes = bytes;
  p.mbufs.assign(count, hxk_QuillanMbuf{});
  p.free.clear();
  for (size_t i = count; i-- > 0;) {
    p.mbufs[i].bufAddr = p.base + i * kBufBytes;
    p.mbufs[i].bufLen = kBufBytes;
    p.free.push_back(&p.mbufs[i]);
  }
  p.exists = true;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanMbufPoolDestroy(void) {
  Pool& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  if (!p.exists) return HXK_NOT_FOUND;
  if (p.free.size() != p.mbufs.size()) return HXK_BUSY;
  munmap(p.base, p.bytes);
  close(p.fd);
  p.fd = -1;
  p.base = nullptr;
  p.mbufs.clear();
  p.free.clear();
  p.exists = false;
  return HXK_OK;
}

hxk_QuillanMbuf* hxk_QuillanMbufAlloc(uint32_t, uint32_t size) {
  Pool& p = P();
  if (size > HXK_QUILLAN_MBUF_DATA) return nullptr;
  std::lock_guard<std::mutex> g(p.mu);
  if (!p.exists || p.free.empty()) return nullptr;
  hxk_QuillanMbuf* m = p.free.back();
  p.free.pop_back();
  uint8_t* buf = m->bufAddr;
  *m = hxk_QuillanMbuf{};
  m->bufAddr = buf;
  m->bufLen = kBufBytes;
  m->dataOff = HXK_QUILLAN_MBUF_HEADROOM;
  m->refcnt = 1;
  m->nbSegs = 1;
  m->dataLen = static_cast<uint16_t>(size);
  m->pktLen = size;
  return m;
}

namespace {
hxk_QuillanMbuf* OwnerLocked(Pool& p, const uint8_t* data) {
  if (p.base == nullptr || data < p.base || data >= p.base + p.bytes) return nullptr;
  return &p.mbufs[static_cast<size_t>(data - p.base) / kBufBytes];
}
// References are taken atomically by the holders of a shared buffer.
void FreeOneLocked(Pool& p, hxk_QuillanMbuf* m) {
  if (__atomic_load_n(&m->refcnt, __ATOMIC_ACQUIRE) > 1 && __atomic_sub_fetch(&m->refcnt, 1, __ATOMIC_ACQ_REL) > 0)
    return;
  m->refcnt = 0;
  if (m->indirect) {
    hxk_QuillanMbuf* owner = OwnerLocked(p, m->bufAddr);
    m->bufAddr = p.base + static_cast<size_t>(m - p.mbufs.data()) * kBufBytes;
    m->indirect = 0;
    if (owner != nullptr) FreeOneLocked(p, owner);
  }
  p.free.push_back(m);
}
}  // namespace

void hxk_QuillanMbufFree(hxk_QuillanMbuf* m, uint32_t) {
  Pool& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  while (m != nullptr) {
    hxk_QuillanMbuf* next = m->next;
    FreeOneLocked(p, m);
    m = next;
  }
}

void hxk_QuillanMbufFreeBulk(hxk_QuillanMbuf** mbufs, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) hxk_QuillanMbufFree(mbufs[i], 0);
}

hxk_QuillanMbuf* hxk_QuillanMbufOwnerOf(const uint8_t* data) {
  Pool& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return OwnerLocked(p, data);
}

uint16_t hxk_NetCsumIPv6Pseudo(const uint8_t* src, const uint8_t* dst, uint8_t proto, uint32_t len) {
  uint32_t s = 0;
  for (int i = 0; i < 16; i += 2) s += static_cast<uint32_t>((src[i] << 8) | src[i + 1]);
  for (int i = 0; i < 16; i += 2) s += static_cast<uint32_t>((dst[i] << 8) | dst[i + 1]);
  s += (len >> 16) + (len & 0xFFFFu) + proto;
  while (s >> 16) s = (s & 0xFFFFu) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint32_t hxk_QuillanMbufInUse(void) {
  Pool& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return static_cast<uint32_t>(p.mbufs.size() - p.free.size());
}

uint32_t hxk_QuillanMbufsToPktList(hxk_QuillanMbuf** mbufs, uint32_t count, hxk_PktList* list) {
  uint32_t done = 0;
  for (; done < count; ++done) {
    hxk_QuillanMbuf* m = mbufs[done];
    hxk_Pkt* pkt = nullptr;
    if (hxk_PktAlloc(m->dataLen, &pkt) != HXK_OK) break;
    std::memcpy(hxk_PktFrameMappedPointerGet(pkt), hxk_QuillanMbufData(m), m->dataLen);
    hxk_PktSrcPortIDSet(pkt, m->srcPortID);
    if (m->olFlags & 1u) hxk_PktVlanIDSet(pkt, m->vlanTci & 0xfffu);
    hxk_PktListAppendPkt(list, pkt);
    hxk_QuillanMbufFree(m, 0);
  }
  return done;
}

HXK_ReturnStatus hxk_QuillanMbufFromPkt(hxk_Pkt* pkt, uint32_t lcore, hxk_QuillanMbuf** out) {
  if (pkt == nullptr || out == nullptr) return HXK_BAD_PARAM;
  uint32_t len = hxk_PktFrameLenGet(pkt);
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(lcore, len);
  if (m == nullptr) return HXK_NO_MEMORY;
  if (hxk_PktCopyBytesOut(hxk_QuillanMbufData(m), len, 0, pkt) != HXK_OK) {
    hxk_QuillanMbufFree(m, lcore);
    return HXK_FAILURE;
  }
  m->srcPortID = hxk_PktSrcPortIDGet(pkt);
  uint16_t vlan = hxk_PktVlanIDGet(pkt);
  if (vlan != HXK_VLAN_NONE && vlan != 0) {
    m->vlanTci = vlan;
    m->olFlags |= 1u;
  }
  *out = m;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetNumMemAffinities(uint32_t* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  *count = static_cast<uint32_t>(S().nodes.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetMemAffinities(uint64_t* list, uint32_t capacity, uint32_t* count) {
  if (list == nullptr || count == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (capacity < S().nodes.size()) return HXK_BUF_TOO_SMALL;
  for (size_t i = 0; i < S().nodes.size(); ++i) list[i] = S().nodes[i];
  *count = static_cast<uint32_t>(S().nodes.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetMemAffinityFromCtxID(uint32_t lcore, uint64_t* affinity) {
  if (affinity == nullptr || lcore > 63) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (S().nodes.empty()) return HXK_NOT_FOUND;
  // lcores are spread over the nodes in turn
  *affinity = S().nodes[lcore % S().nodes.size()];
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanPortGetVMWorldID(hxk_PortID port, uint32_t* worldID) {
  if (worldID == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().portVM.find(port);
  if (it == S().portVM.end()) return HXK_NOT_FOUND;
  *worldID = it->second;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanUplinkCheckCapability(hxk_PortID port, uint32_t cap, hxk_Bool* has) {
  if (has == nullptr || cap >= 128) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  *has = S().uplinkCaps.count({port, cap}) != 0;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanUplinkGetCapabilityData(hxk_PortID port, uint32_t cap, void* data, uint32_t len) {
  if (data == nullptr || cap >= 128) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().uplinkCaps.find({port, cap});
  if (it == S().uplinkCaps.end()) return HXK_NOT_FOUND;
  if (it->second.size() > len) return HXK_BUF_TOO_SMALL;
  std::memcpy(data, it->second.data(), it->second.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetVMPropValSize(uint32_t worldID, uint32_t prop, uint32_t* size) {
  if (size == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().vmProps.find({worldID, prop});
  if (it == S().vmProps.end()) return HXK_NOT_FOUND;
  *size = static_cast<uint32_t>(it->second.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetVMPropVal(uint32_t worldID, uint32_t prop, uint64_t* values, uint32_t capacity,
                                         uint32_t* count) {
  if (values == nullptr || count == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().vmProps.find({worldID, prop});
  if (it == S().vmProps.end()) return HXK_NOT_FOUND;
  if (it->second.size() > capacity) return HXK_BUF_TOO_SMALL;
  std::copy(it->second.begin(), it->second.end(), values);
  *count = static_cast<uint32_t>(it->second.size());
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanGetMemAffinityFromDevice(hxk_Uplink device, uint64_t* affinity) {
  if (device == nullptr || affinity == nullptr) return HXK_BAD_PARAM;
  hxk_Name name{};
  HXK_ReturnStatus st = hxk_UplinkNameGet(device, &name);
  if (st != HXK_OK) return st;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = S().deviceAffinity.find(std::string(name.string, strnlen(name.string, sizeof name.string)));
  if (it != S().deviceAffinity.end()) {
    *affinity = it->second;
    return HXK_OK;
  }
  if (S().nodes.empty()) return HXK_NOT_FOUND;
  *affinity = S().nodes[0];
  return HXK_OK;
}

int hxk_CpuHasSSE42(void) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (S().sse42 >= 0) return S().sse42;
  }
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c & bit_SSE4_2) ? 1 : 0;
}

int hxk_CpuHasCRC32x64(void) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (S().crc64 >= 0) return S().crc64;
  }
#if defined(__x86_64__)
  return hxk_CpuHasSSE42();
#else
  return 0;
#endif
}

HXK_ReturnStatus hxk_QuillanEnvInit(void) {
  static std::once_flag once;
  static HXK_ReturnStatus result = HXK_FAILURE;
  std::call_once(once, [] {
    // No hugepages, no devices, no files shared between processes: every
    // test process gets its own private environment.
    const char* args[] = {"quillan", "--no-huge", "--no-pci", "--no-shconf", "-m", "256",
                          "--no-telemetry", "--log-level=lib.eal:error", "-l", "0"};
    int argc = static_cast<int>(sizeof args / sizeof args[0]);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    result = rte_eal_init(argc, argv.data()) >= 0 ? HXK_OK : HXK_FAILURE;
  });
  return result;
}

HXK_ReturnStatus hxk_QuillanModOpsRegister(void* ops, hxk_QuillanOpsHandle* handle) {
  if (ops == nullptr || handle == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (S().failNext != HXK_OK) {
    HXK_ReturnStatus st = S().failNext;
    S().failNext = HXK_OK;
    return st;
  }
  if (S().ops != nullptr) return HXK_EXISTS;
  // The host's command entry points lead here from now on.
  hxk_QuillanOps host = HostOps();
  if (HXK_ReturnStatus st = hxk_QuillanRegisterOps(&host); st != HXK_OK) return st;
  S().ops = ops;
  *handle = ++S().handle;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanModOpsUnregister(hxk_QuillanOpsHandle handle) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (S().ops == nullptr || handle != S().handle) return HXK_NOT_FOUND;
    hxk_QuillanOps host = HostOps();
    (void)hxk_QuillanUnregisterOps(&host);
    S().ops = nullptr;
  }
  std::unique_lock<std::shared_mutex> g(R().mu);
  R().switches.clear();
  R().ports.clear();
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanPortsetActivate(hxk_Portset* ps, uint32_t numPorts, void** switchHandle) {
  if (ps == nullptr || switchHandle == nullptr) return HXK_BAD_PARAM;
  if (!hxk_QuillanIsEnabled(ps)) return HXK_NOT_SUPPORTED;
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  uint32_t mtu = 1500;
  (void)hxk_PortsetGetMTU(ps, &mtu);
  {
    std::unique_lock<std::shared_mutex> g(R().mu);
    if (R().switches.count(ps) != 0) return HXK_EALREADY;
    R().switches[ps] = nullptr;
  }
  QuillanSwitch* sw = nullptr;
  uint32_t id = 0;
  HXK_ReturnStatus st = OpAt<ActivateFn>(ops, kOpActivate)(hxk_PortsetName(ps), mtu, numPorts, &sw, &id);
  std::unique_lock<std::shared_mutex> g(R().mu);
  if (st != HXK_OK) {
    R().switches.erase(ps);
    return st;
  }
  R().switches[ps] = sw;
  *switchHandle = sw;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanPortsetDeactivate(hxk_Portset* ps) {
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  void* sw = nullptr;
  std::map<hxk_PortID, std::pair<hxk_Portset*, void*>> ports;  // given back if the switch stays
  {
    std::unique_lock<std::shared_mutex> g(R().mu);
    auto it = R().switches.find(ps);
    if (it == R().switches.end() || it->second == nullptr) return HXK_NOT_FOUND;
    sw = std::exchange(it->second, nullptr);
    for (auto p = R().ports.begin(); p != R().ports.end();) {
      if (p->second.first != ps) {
        ++p;
        continue;
      }
      ports.insert(*p);
      p = R().ports.erase(p);
    }
  }
  HXK_ReturnStatus st = OpAt<SwitchFn>(ops, kOpDeactivate)(static_cast<QuillanSwitch*>(sw));
  std::unique_lock<std::shared_mutex> g(R().mu);
  if (st != HXK_OK) {
    R().switches[ps] = sw;
    R().ports.insert(ports.begin(), ports.end());
    return st;
  }
  R().switches.erase(ps);
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanPortAttach(hxk_Portset* ps, hxk_PortID port, uint32_t kind, void* attachInfo,
                                       void* attachOut) {
  if (attachOut == nullptr) return HXK_BAD_PARAM;
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  std::unique_lock<std::shared_mutex> g(R().mu);
  auto it = R().switches.find(ps);
  if (it == R().switches.end() || it->second == nullptr) return HXK_NOT_FOUND;
  if (R().ports.count(port) != 0) return HXK_EXISTS;
  HXK_ReturnStatus st = OpAt<AttachFn>(ops, kOpAttach)(static_cast<QuillanSwitch*>(it->second), kind, attachInfo, attachOut);
  if (st != HXK_OK) return st;
  void* handle = nullptr;
  std::memcpy(&handle, attachOut, sizeof handle);
  R().ports[port] = {ps, handle};
  g.unlock();
  // the portset's switch hears of it after the port can take commands
  PostPortsetEvent(ps, HXK_QUILLAN_EVENT_PORT_ATTACHED, port);
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanPortDetach(hxk_PortID port) {
  void* ops = CurrentOps();
  if (ops == nullptr) return HXK_NOT_SUPPORTED;
  std::unique_lock<std::shared_mutex> g(R().mu);
  auto it = R().ports.find(port);
  if (it == R().ports.end()) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = OpAt<PortFn>(ops, kOpDetach)(static_cast<QuillanPort*>(it->second.second));
  if (st != HXK_OK) return st;
  hxk_Portset* ps = it->second.first;
  R().ports.erase(it);
  g.unlock();
  PostPortsetEvent(ps, HXK_QUILLAN_EVENT_PORT_DETACHED, port);
  return HXK_OK;
}

void* hxk_QuillanModOpsGet(void) {
  std::lock_guard<std::mutex> g(S().mu);
  return S().ops;
}

}  // extern "C"

struct hxk_QuillanLcore {
  void* sw;
  uint32_t lcore;
  hxk_WorldID world;
  std::mutex mu;
  std::condition_variable cv;
  bool added = false;
  HXK_ReturnStatus addStatus = HXK_FAILURE;
};

namespace {

void LcoreBody(void* data) {
  auto* lc = static_cast<hxk_QuillanLcore*>(data);
  void* ops = hxk_QuillanModOpsGet();
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (ops != nullptr) {
    uint32_t id = lc->lcore;
    st = OpAt<SwitchCommandFn>(ops, kOpSwitchCmd)(static_cast<QuillanSwitch*>(lc->sw), 1, 0, &id, 4, nullptr, nullptr);
  }
  {
    std::lock_guard<std::mutex> g(lc->mu);
    lc->added = true;
    lc->addStatus = st;
  }
  lc->cv.notify_all();
  if (st != HXK_OK) hxk_WorldExit(st);
  RunFn run = OpAt<RunFn>(ops, kOpRun);
  // Runs until the module releases the lcore (a run then reports not
  // ready) or the host stops the world.
  while (!hxk_WorldIsDeathPending()) {
    if (run(lc->lcore) != HXK_OK) break;
    // a short pause keeps idle lcores from spinning a host core each
    hxk_WorldSleep(50);
  }
  hxk_WorldExit(HXK_OK);
}
}  // namespace

extern "C" {

HXK_ReturnStatus hxk_QuillanLcoreStart(void* switchHandle, uint32_t lcore, hxk_QuillanLcore** out) {
  if (switchHandle == nullptr || out == nullptr || lcore > 63) return HXK_BAD_PARAM;
  auto* lc = new hxk_QuillanLcore;
  lc->sw = switchHandle;
  lc->lcore = lcore;
  hxk_WorldCreateProps p{};
  char name[32];
  std::snprintf(name, sizeof name, "quillan-lcore-%u", lcore);
  hxk_NameInitialize(&p.name, name);
  p.moduleID = hxk_ModuleCurrentID();
  p.startFunc = LcoreBody;
  p.data = lc;
  HXK_ReturnStatus st = hxk_WorldCreate(&p, &lc->world);
  if (st != HXK_OK) {
    delete lc;
    return st;
  }
  *out = lc;
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanLcoreAddStatus(hxk_QuillanLcore* lc) {
  std::unique_lock<std::mutex> g(lc->mu);
  lc->cv.wait(g, [lc] { return lc->added; });
  return lc->addStatus;
}

void hxk_QuillanLcoreStop(hxk_QuillanLcore* lc) {
  if (lc == nullptr) return;
  hxk_WorldDestroy(lc->world);
  hxk_WorldWaitForDeath(lc->world);
  delete lc;
}

}  // extern "C"
