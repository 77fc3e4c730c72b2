// libhxkuser: the user side of devices and hxklink sockets.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "hxk/status.h"
#include "hxkuser/hxku.h"
#include "platform/hxkdev/call_page.h"
#include "platform/hxkdev/local.h"
#include "platform/hxkdev/self_copy.h"
#include "platform/hxkdev/wire.h"

namespace hxk::dev {
namespace {

std::atomic<LocalOpener> g_opener{nullptr};
std::mutex g_mu;
std::map<int, std::shared_ptr<LocalFile>> g_local;  // descriptor -> in-process open
constexpr uint32_t kHintsMax = wire::kArgRegionsMax - 1;
// Commands of one open whose buffers are remembered.
constexpr uint32_t kHintedCommands = 8;

struct CommandHints {
  uint32_t cmd = 0;
  uint32_t count = 0;
  wire::ArgHint hints[kHintsMax];
};

// A remote open's call page, as the process that opened it mapped it.
struct Remote {
  wire::CallPage* page = nullptr;
  pid_t mapper = 0;
  std::mutex call_mu;  // one call on the page at a time
  // Under call_mu.
  CommandHints hints[kHintedCommands];
  uint32_t next_hint = 0;
  const CommandHints* HintsOf(uint32_t cmd) const {
    for (const CommandHints& h : hints)
      if (h.count != 0 && h.cmd == cmd) return &h;
    return nullptr;
  }
  CommandHints* HintsOf(uint32_t cmd) {
    return const_cast<CommandHints*>(static_cast<const Remote*>(this)->HintsOf(cmd));
  }
  ~Remote() {
    // A child has no such mapping, and may have something else there.
    if (page != nullptr && mapper == ::getpid()) ::munmap(page, wire::kCallPageSize);
  }
};
std::map<int, std::shared_ptr<Remote>> g_remote;  // descriptors of remote opens
std::set<int> g_links;                              // family-27 sockets
std::set<int> g_gricom;                             // family-40 stream sockets
// What the host mapped for each remote open: dropped when it is closed.
std::map<int, std::map<uint64_t, uint64_t>> g_maps;  // descriptor -> address -> length
thread_local uint32_t t_status = HXK_OK;
// A kWake read while this thread waited for an answer: the descriptor's
// readiness went with it, and the host is asked to send it again.
thread_local bool t_wake_read = false;

bool DeviceName(const char* path, std::string* name) {
  static const char* const kPrefixes[] = {"/dev/", "/dsfs/devices/char/hxkdriver/"};
  for (const char* p : kPrefixes) {
    size_t n = std::strlen(p);
    if (std::strncmp(path, p, n) == 0 && path[n] != '\0' && std::strchr(path + n, '/') == nullptr &&
        std::strcmp(path + n, ".") != 0 && std::strcmp(path + n, "..") != 0) {
      *name = path + n;
      // The firewall device's earlier name, which its control library still
      // opens when told to.
      if (*name == "lumo") *name = "ozn-lumo";
      return true;
    }
  }
  return false;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    errno = (e == ECONNREFUSED) ? ENOENT : e;
    return -1;
  }
  return fd;
}

int Fail(uint32_t status) {
  t_status = status;
  errno = hxku_status_to_errno(status);
  return -1;
}

// Serves one request of the host's running operation; anything else is
// passed over.
bool ServeRequest(int fd, wire::Frame& f) {
  if (f.type == wire::kRead) {
    uint64_t addr = wire::Get<uint64_t>(f.payload, 0);
    uint32_t len = wire::Get<uint32_t>(f.payload, 8);
    std::vector<uint8_t> buf(len);
    ssize_t n = ReadSelf(buf.data(), addr, len);
    uint32_t st = n == static_cast<ssize_t>(len) ? HXK_OK : HXK_INVALID_MEMMAP;
    if (!wire::WriteFrame2(fd, wire::kData, &st, 4, buf.data(), st == HXK_OK ? len : 0)) return false;
  } else if (f.type == wire::kWrite) {
    uint64_t addr = wire::Get<uint64_t>(f.payload, 0);
    size_t len = f.payload.size() - 8;
    ssize_t n = WriteSelf(addr, f.payload.data() + 8, len);
    uint32_t st = n == static_cast<ssize_t>(len) ? HXK_OK : HXK_INVALID_MEMMAP;
    if (!wire::WriteFrame(fd, wire::kWritten, &st, 4)) return false;
  } else if (f.type == wire::kMap) {
    uint64_t len = wire::Get<uint64_t>(f.payload, 0);
    uint32_t st = HXK_BAD_PARAM;
    uint64_t addr = 0;
    if (f.fd >= 0 && len != 0) {
      void* u = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
      st = u == MAP_FAILED ? HXK_NO_MEMORY : HXK_OK;
      if (st == HXK_OK) {
        addr = reinterpret_cast<uint64_t>(u);
        std::lock_guard<std::mutex> g(g_mu);
        g_maps[fd][addr] = len;
      }
    }
    uint8_t out[12];
    std::memcpy(out, &st, 4);
    std::memcpy(out + 4, &addr, 8);
    if (!wire::WriteFrame(fd, wire::kMapped, out, sizeof out)) return false;
  } else if (f.type == wire::kUnmap) {
    uint64_t addr = wire::Get<uint64_t>(f.payload, 0), len = wire::Get<uint64_t>(f.payload, 8);
    uint32_t st = HXK_BAD_PARAM;
    {
      // Only what the host mapped for this open, at its length.
      std::lock_guard<std::mutex> g(g_mu);
      auto& mine = g_maps[fd];
      auto it = mine.find(addr);
      if (it != mine.end() && it->second == len) {
        ::munmap(reinterpret_cast<void*>(addr), len);
        mine.erase(it);
        st = HXK_OK;
      }
    }
    if (!wire::WriteFrame(fd, wire::kUnmapped, &st, 4)) return false;
  }
  if (f.type == wire::kWake) t_wake_read = true;
  return true;
}

// Serves the host's requests until the operation ends; `passed` (if not
// null) takes a descriptor that came with the answer.
bool AwaitDone(int fd, uint32_t want, std::vector<uint8_t>* done, int* passed = nullptr) {
  wire::Frame f;
  while (wire::ReadFrame(fd, &f)) {
    if (f.type == want) {
      *done = std::move(f.payload);
      if (passed != nullptr) *passed = f.TakeFd();
      return true;
    }
    if (!ServeRequest(fd, f)) return false;
  }
  return false;
}

// The call page that came with kOpened, mapped for this process alone: a
// child would reach the host as this process.
std::shared_ptr<Remote> MapCallPage(int pageFd) {
  auto r = std::make_shared<Remote>();
  if (pageFd < 0) return r;
  void* p = ::mmap(nullptr, wire::kCallPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
  ::close(pageFd);
  if (p == MAP_FAILED) return r;
  if (::madvise(p, wire::kCallPageSize, MADV_DONTFORK) != 0) {
    ::munmap(p, wire::kCallPageSize);
    return r;
  }
  r->page = static_cast<wire::CallPage*>(p);
  r->mapper = ::getpid();
  return r;
}

#if defined(HXK_ADDRESS_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Below this an argument is a value, not an address: nothing maps there.
constexpr uint64_t kLowestArgAddress = 4096;
constexpr uint64_t kPage = 4096;

// Posts [addr, addr + want) at `offset` of the page's bytes as *region;
// how many bytes went (0: none). Only what this process can read goes: a
// range that runs into unmapped memory is cut there, and the host reaches
// past it as before. `known` is a memory page this call found writable
// already (0: none).
uint32_t PostRange(wire::CallPage* page, wire::ArgRegion* region, uint32_t offset, uint64_t addr, uint64_t want,
                   uint64_t* known) {
  if (addr < kLowestArgAddress || want == 0 || addr + want < addr) return 0;
  // The writable part: what lies in this thread's live stack, then page by
  // page; the host writes through past it.
  uint64_t writable = LiveStackBytes(addr, want);
  while (writable < want) {
    const uint64_t at = (addr + writable) / kPage * kPage;
    if (at != *known && !WritablePage(addr + writable)) break;
    *known = at;
    writable = std::min<uint64_t>(want, at + kPage - addr);
  }
  uint8_t* bytes = page->argBytes + offset;
  uint64_t got = writable;
  if (writable == 0 || kSanitized) {
    // The kernel reads what a plain copy would fault on, and, in a
    // sanitized build, the bytes past the object the range starts in.
    const uint64_t len = writable != 0 ? writable : want;
    iovec local{bytes, len};
    iovec remote{reinterpret_cast<void*>(addr), len};
    const ssize_t n = ::process_vm_readv(SelfPid(), &local, 1, &remote, 1, 0);
    got = n > 0 ? static_cast<uint64_t>(n) : 0;
  } else {
    std::memcpy(bytes, reinterpret_cast<const void*>(addr), writable);
  }
  if (got == 0) return 0;
  *region = {addr, offset, static_cast<uint32_t>(got), writable != 0 ? uint32_t{wire::kArgWritable} : 0, 0};
  return static_cast<uint32_t>(got);
}

// Posts the bytes at the argument with the call, so that the host serves
// the copies inside them from the page: as many as the command encodes,
// else what the page holds up to the end of the argument's memory page;
// then the buffers the command's last call reached through pointers in
// them, at the pointers this call carries. The ranges go to `posted` too:
// the copies out are applied by this process's own word on them.
uint32_t PostArgument(wire::CallPage* page, uint32_t cmd, uint64_t arg, const CommandHints* hints,
                      wire::ArgRegion* posted) {
  page->regionCount = 0;
  page->argWriteCount = 0;
  uint64_t want = _IOC_DIR(cmd) != _IOC_NONE && _IOC_SIZE(cmd) != 0
                      ? _IOC_SIZE(cmd)
                      : std::min<uint64_t>(wire::kArgBytesDefault, kPage - arg % kPage);
  uint64_t known = 0;
  uint32_t used = PostRange(page, &posted[0], 0, arg, std::min<uint64_t>(want, wire::kArgBytesMax), &known);
  if (used == 0) return 0;
  uint32_t n = 1;
  for (uint32_t i = 0; hints != nullptr && i < hints->count && n < wire::kArgRegionsMax; ++i) {
    const wire::ArgHint h = hints->hints[i];
    if (h.pointerAt > posted[0].length || posted[0].length - h.pointerAt < 8) continue;
    uint64_t addr;
    std::memcpy(&addr, page->argBytes + h.pointerAt, 8);
    const uint64_t len = std::min<uint64_t>(h.length, wire::kArgBytesMax - used);
    bool apart = len != 0 && addr + len > addr;
    for (uint32_t k = 0; apart && k < n; ++k)
      apart = addr + len <= posted[k].address || addr >= posted[k].address + posted[k].length;
    if (!apart) continue;
    const uint32_t got = PostRange(page, &posted[n], used, addr, len, &known);
    if (got == 0) continue;
    used += got;
    ++n;
  }
  std::memcpy(page->regions, posted, n * sizeof *posted);
  page->regionCount = n;
  return n;
}

// The host's copies out into the `count` ranges posted, which were found
// writable.
void ApplyArgumentWrites(const wire::CallPage* page, const wire::ArgRegion* posted, uint32_t count) {
  const uint32_t n = std::min(page->argWriteCount, wire::kArgWritesMax);
  for (uint32_t i = 0; i < n; ++i) {
    const wire::ArgWrite w = page->argWrites[i];
    if (w.region >= count) continue;
    const wire::ArgRegion& r = posted[w.region];
    if ((r.flags & wire::kArgWritable) == 0 || w.offset > r.length || w.length > r.length - w.offset) continue;
    std::memcpy(reinterpret_cast<uint8_t*>(r.address) + w.offset, page->argBytes + r.offset + w.offset, w.length);
  }
}

// What the host said of a command's last call, for its next.
void KeepHints(Remote* r, uint32_t cmd, const wire::CallPage* page) {
  const uint32_t n = std::min(page->hintCount, kHintsMax);
  CommandHints* slot = r->HintsOf(cmd);
  if (slot == nullptr) {
    if (n == 0) return;
    slot = &r->hints[r->next_hint++ % kHintedCommands];
    slot->cmd = cmd;
  }
  slot->count = n;
  std::memcpy(slot->hints, page->hints, n * sizeof(wire::ArgHint));
}

// An ioctl through the call page; false when the host went.
bool CallByPage(int fd, Remote* r, uint32_t cmd, uint64_t arg, uint32_t* status, int32_t* result) {
  std::lock_guard<std::mutex> g(r->call_mu);
  wire::CallPage* page = r->page;
  page->cmd = cmd;
  page->arg = arg;
  wire::ArgRegion posted[wire::kArgRegionsMax];
  uint32_t regions = 0;
  if (arg >= kLowestArgAddress) regions = PostArgument(page, cmd, arg, r->HintsOf(cmd), posted);
  else page->regionCount = 0;
  page->state.store(wire::kCallPosted, std::memory_order_seq_cst);
  if (page->hostAsleep.exchange(0, std::memory_order_seq_cst) != 0 &&
      !wire::WriteFrame(fd, wire::kDoorbell, nullptr, 0))
    return false;
  bool flagged = false;
  wire::Frame f;
  for (;;) {
    const wire::Woke woke = wire::AwaitCall(fd, &page->state, wire::kCallAnswered, &page->clientAsleep, &flagged);
    if (woke == wire::Woke::kError) return false;
    if (woke == wire::Woke::kReady) break;
    if (!wire::ReadFrame(fd, &f)) return false;
    if (f.type == wire::kDoorbell) flagged = false;  // the host took the mark
    else if (!ServeRequest(fd, f)) return false;
  }
  // The host took the mark after it answered: its doorbell is on the way,
  // and is read here so that the caller's select sees only wake-ups.
  if (flagged && page->clientAsleep.exchange(0, std::memory_order_seq_cst) == 0) {
    do {
      if (!wire::ReadFrame(fd, &f)) return false;
    } while (f.type != wire::kDoorbell && ServeRequest(fd, f));
    if (f.type != wire::kDoorbell) return false;
  }
  ApplyArgumentWrites(page, posted, regions);
  KeepHints(r, cmd, page);
  *status = page->status;
  *result = page->result;
  return true;
}

}  // namespace

// A device in this process unmapping what hxku_mmap mapped: the open no
// longer drops it at close.
void ForgetLocalMap(uint64_t address, uint64_t length) {
  std::lock_guard<std::mutex> g(g_mu);
  for (auto& [fd, mine] : g_maps) {
    auto it = mine.find(address);
    if (it != mine.end() && it->second == length) {
      mine.erase(it);
      return;
    }
  }
}

namespace {

void DropMaps(int fd) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_maps.find(fd);
  if (it == g_maps.end()) return;
  for (auto& [addr, len] : it->second) ::munmap(reinterpret_cast<void*>(addr), len);
  g_maps.erase(it);
}

int ConnectUnixAt(int fd, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// The hypervisor's guest-communication family. Never the system's: its
// number is the system's own VM-socket family, whose connects would leave
// this machine. Streams go to the host's socket of {context, port}; a
// datagram socket only answers the probe that the family exists.
constexpr int kGricomFamily = 40;

// {u16 family, u16 reserved, u32 port, u32 context, 4 zero bytes}
struct __attribute__((packed)) GricomAddress {
  uint16_t family;
  uint16_t reserved;
  uint32_t port;
  uint32_t context;
  uint8_t zero[4];
};

int GricomSocket(int type) {
  const int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (kind != SOCK_STREAM && kind != SOCK_DGRAM) {
    errno = ESOCKTNOSUPPORT;
    return -1;
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && kind == SOCK_STREAM) {
    std::lock_guard<std::mutex> g(g_mu);
    g_gricom.insert(fd);
  }
  return fd;
}

int GricomConnect(int fd, const struct sockaddr* addr, socklen_t len) {
  GricomAddress a{};
  if (addr == nullptr || len < offsetof(GricomAddress, zero)) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(&a, addr, std::min<size_t>(len, sizeof a));
  if (a.family != kGricomFamily) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const int rc = ConnectUnixAt(fd, wire::Path("gricom", std::to_string(a.context) + "/" + std::to_string(a.port)));
  if (rc != 0 && (errno == ENOENT || errno == ECONNREFUSED)) errno = ECONNRESET;
  return rc;
}

}  // namespace

void SetLocalOpener(LocalOpener opener) { g_opener = opener; }

}  // namespace hxk::dev

using namespace hxk::dev;

extern "C" {

int hxku_status_to_errno(uint32_t status) { return hxk_StatusToErrno(status); }

uint32_t hxku_last_status(void) { return t_status; }

int hxku_open(const char* path, int flags) {
  (void)flags;
  std::string name;
  if (path == nullptr || !DeviceName(path, &name)) {
    errno = ENOENT;
    return -1;
  }
  if (LocalOpener opener = g_opener.load()) {
    uint32_t st = HXK_OK;
    if (auto file = opener(name, &st)) {
      int fd = file->WakeFd();
      std::lock_guard<std::mutex> g(g_mu);
      g_local[fd] = file;
      return fd;
    }
    if (st != HXK_NOT_FOUND) return Fail(st);
  }
  int fd = ConnectUnix(wire::Path("dev", name));
  if (fd < 0) return -1;
  // The open may copy or map before it answers.
  std::vector<uint8_t> opened;
  int pageFd = -1;
  if (!AwaitDone(fd, wire::kOpened, &opened, &pageFd)) {
    DropMaps(fd);
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  std::shared_ptr<Remote> remote = MapCallPage(pageFd);
  uint32_t st = wire::Get<uint32_t>(opened, 0);
  if (st != HXK_OK) {
    DropMaps(fd);
    ::close(fd);
    return Fail(st);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_remote[fd] = std::move(remote);
  return fd;
}

int hxku_ioctl(int fd, unsigned long cmd, void* arg) {
  std::shared_ptr<LocalFile> local;
  std::shared_ptr<Remote> remote;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_local.find(fd);
    if (it != g_local.end()) local = it->second;
    else if (auto r = g_remote.find(fd); r != g_remote.end()) remote = r->second;
    else {
      errno = EBADF;
      return -1;
    }
  }
  int32_t result = 0;
  uint32_t st;
  t_wake_read = false;
  if (local) {
    st = local->Ioctl(static_cast<uint32_t>(cmd), reinterpret_cast<uint64_t>(arg), &result);
  } else if (remote->page != nullptr && remote->mapper == SelfPid()) {
    if (!CallByPage(fd, remote.get(), static_cast<uint32_t>(cmd), reinterpret_cast<uint64_t>(arg), &st, &result)) {
      errno = ENODEV;
      return -1;
    }
  } else {
    uint8_t req[12];
    uint32_t c = static_cast<uint32_t>(cmd);
    uint64_t a = reinterpret_cast<uint64_t>(arg);
    std::memcpy(req, &c, 4);
    std::memcpy(req + 4, &a, 8);
    std::vector<uint8_t> done;
    if (!wire::WriteFrame(fd, wire::kIoctl, req, sizeof req) || !AwaitDone(fd, wire::kDone, &done)) {
      errno = ENODEV;
      return -1;
    }
    st = wire::Get<uint32_t>(done, 0);
    result = wire::Get<int32_t>(done, 4);
  }
  // A wake that came during the call belongs to the caller's next select.
  if (t_wake_read && !wire::WriteFrame(fd, wire::kRewake, nullptr, 0)) {
    errno = ENODEV;
    return -1;
  }
  if (st != HXK_OK) return Fail(st);
  t_status = HXK_OK;
  return result;
}

int hxku_poll(int fd, uint32_t* events) {
  std::shared_ptr<LocalFile> local;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_local.find(fd);
    if (it != g_local.end()) local = it->second;
    else if (g_remote.count(fd) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  uint32_t ev = 0, st;
  if (local) {
    uint64_t drain;
    while (::read(fd, &drain, sizeof drain) == sizeof drain) {
    }
    st = local->Poll(&ev);
  } else {
    std::vector<uint8_t> polled;
    if (!wire::WriteFrame(fd, wire::kPoll, nullptr, 0) || !AwaitDone(fd, wire::kPolled, &polled)) {
      errno = ENODEV;
      return -1;
    }
    st = wire::Get<uint32_t>(polled, 0);
    ev = wire::Get<uint32_t>(polled, 4);
  }
  if (st != HXK_OK) return Fail(st);
  t_status = HXK_OK;
  if (events) *events = ev;
  return 0;
}

int hxku_close(int fd) {
  std::shared_ptr<LocalFile> local;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_local.find(fd);
    if (it != g_local.end()) {
      local = it->second;
      g_local.erase(it);
    }
    g_links.erase(fd);
    g_gricom.erase(fd);
  }
  if (local) {
    local->Close();
    DropMaps(fd);
    return 0;
  }
  bool remote;
  {
    std::lock_guard<std::mutex> g(g_mu);
    remote = g_remote.erase(fd) != 0;
  }
  if (remote) {
    // As a kernel's close: returns once the device's close has run (the host
    // ends the stream then), or after ten seconds of a host that does not.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    for (int waited = 0; waited < 100 && ::poll(&p, 1, 100) >= 0; ++waited) {
      if (p.revents == 0) continue;
      if (::read(fd, buf, sizeof buf) <= 0) break;
    }
  }
  DropMaps(fd);
  return ::close(fd);
}

void* hxku_mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
  bool device;
  {
    std::lock_guard<std::mutex> g(g_mu);
    device = g_local.count(fd) != 0 || g_remote.count(fd) != 0;
  }
  if (!device) return ::mmap(addr, length, prot, flags, fd, offset);
  HxkuMapRequest req{static_cast<uint64_t>(offset), length, 0};
  if (offset < 0 || length == 0 || hxku_ioctl(fd, HXKU_IOCTL_MAP, &req) < 0 || req.address == 0) {
    if (errno == 0) errno = ENODEV;
    return MAP_FAILED;
  }
  {
    // The areas belong to the open, as a remote one's do: its close drops
    // them, and the caller never unmaps them.
    std::lock_guard<std::mutex> g(g_mu);
    if (g_local.count(fd) != 0) g_maps[fd][req.address] = length;
  }
  return reinterpret_cast<void*>(req.address);
}

int hxku_socket(int family, int type, int protocol) {
  if (family == kGricomFamily) return GricomSocket(type);
  if (family != 27) return ::socket(family, type, protocol);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(g_mu);
    g_links.insert(fd);
  }
  return fd;
}

int hxku_connect(int fd, const struct sockaddr* addr, socklen_t len) {
  bool link, gricom;
  {
    std::lock_guard<std::mutex> g(g_mu);
    link = g_links.count(fd) != 0;
    gricom = g_gricom.count(fd) != 0;
  }
  if (gricom) return GricomConnect(fd, addr, len);
  if (!link) return ::connect(fd, addr, len);
  // 110 bytes: family (host order) at 0, the channel name from byte 2.
  if (addr == nullptr || len < 3) {
    errno = EINVAL;
    return -1;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(addr);
  uint16_t family;
  std::memcpy(&family, b, 2);
  if (family != 27) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  size_t max = std::min<size_t>(len - 2, 107);
  std::string name(reinterpret_cast<const char*>(b + 2), strnlen(reinterpret_cast<const char*>(b + 2), max));
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  std::string path = wire::Path("hxklink", name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // extern "C"
