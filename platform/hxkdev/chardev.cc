// Character devices: a Unix stream socket per device under $HXK_ROOT/dev.
// Each open is one connection served by its own request thread; user copies
// are served from the bytes a call posted on the open's call page where they
// fall inside them, else are reads and writes of the memory of the process
// that sent the operation (the kernel names it on the socket), or requests
// the client answers from its own memory where the host may not reach it.
#include <poll.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "hxk/chardev.h"
#include "hxk/chardev_host.h"
#include "platform/hxkdev/call_page.h"
#include "platform/hxkdev/local.h"
#include "platform/hxkdev/self_copy.h"
#include "hxk/module.h"
#include "platform/hxk/host.h"
#include "platform/hxkdev/wire.h"

namespace hxk::dev {
namespace {

std::atomic<CopyMode> g_copy_mode{CopyMode::kAuto};

// Each open holds a thread and a socket: one peer, or all together, cannot
// take more than these (SetOpenLimits).
std::atomic<size_t> g_max_opens_per_device{256};
std::atomic<size_t> g_max_opens_per_peer{64};

struct Conn {
  int fd = -1;
  pid_t peer = 0;
  std::mutex write_mu;  // wake-ups interleave with the request thread's frames
  std::thread thread;
  std::atomic<bool> done{false};
  // A wake-up during an operation goes out after its answer: the client eats
  // what arrives while it waits, and the wake must stay for its select.
  bool in_op = false;
  bool wake_pending = false;
  // A wake-up the client has not read yet. Readiness is a state, not a
  // count: one waiting wake is enough, and a client that never reads them
  // (it drains what woke it without asking the device) must not fill the
  // socket until the waker blocks. Cleared when a poll answer passes the
  // waiting wakes; a client that eats one during an ioctl asks again.
  bool wake_queued = false;
  // Cleared when the kernel refuses the host the client's memory; the
  // request thread's alone.
  bool reachable = true;
  wire::CallPage* page = nullptr;  // null where none could be made
};

// The user context of the operation running on this thread.
struct UserCtx {
  bool local = false;
  Conn* conn = nullptr;
  pid_t pid = 0;     // the peer that connected
  pid_t sender = 0;  // the process that sent the running operation; 0: not known
  // The page of the running call when the client posted bytes on it (else
  // null), and the ranges it posted, checked once.
  wire::CallPage* posted = nullptr;
  wire::ArgRegion regions[wire::kArgRegionsMax]{};
  uint32_t region_count = 0;
};
thread_local UserCtx* t_user = nullptr;

struct Scope {
  UserCtx* saved;
  explicit Scope(UserCtx* c) : saved(t_user) { t_user = c; }
  ~Scope() { t_user = saved; }
};

}  // namespace
}  // namespace hxk::dev

struct hxk_CharDevice {
  std::string name;
  std::string path;
  hxk_CharDevOps ops{};
  hxk_CharDevCleanupFn cleanup = nullptr;
  uint64_t dev_priv = 0;
  int listen_fd = -1;
  int stop_fd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::list<std::unique_ptr<hxk::dev::Conn>> conns;
  std::vector<int> local_wake_fds;
  hxk::Host* host = nullptr;  // operations run in the registering module's host
  hxk_ModuleID module = 0;    // and under its id
};

namespace hxk::dev {
namespace {

std::mutex g_mu;
std::map<std::string, hxk_CharDevice*> g_devices;

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

HXK_ReturnStatus RunIoctl(hxk_CharDevice* dev, hxk_CharDevFile* file, UserCtx* ctx, uint32_t cmd,
                          uint64_t arg, int32_t* result) {
  if (dev->ops.ioctl == nullptr) return HXK_INVALID_IOCTL;
  Scope s(ctx);
  return dev->ops.ioctl(file, cmd, arg, result);
}

HXK_ReturnStatus RunPoll(hxk_CharDevice* dev, hxk_CharDevFile* file, uint32_t* events) {
  if (dev->ops.poll == nullptr) {
    *events = 0;
    return HXK_OK;
  }
  return dev->ops.poll(file, events);
}

// The registering module's context for a request thread.
struct ModuleScope {
  std::optional<hxk::Host::Scope> host;  // in place: an ioctl allocates nothing for it
  explicit ModuleScope(hxk_CharDevice* dev) {
    if (dev->host) host.emplace(*dev->host);
    hxk_ModulePushId(dev->module, dev, nullptr);
  }
  ~ModuleScope() { hxk_ModulePopId(); }
};

// The open's call page, mapped here; its descriptor for the client, or -1
// when it could not be made (the open's calls then all come as frames).
int MakeCallPage(Conn* conn) {
  int fd = ::memfd_create("hxk-call-page", MFD_CLOEXEC);
  if (fd < 0) return -1;
  void* p = ::ftruncate(fd, wire::kCallPageSize) == 0
                ? ::mmap(nullptr, wire::kCallPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  conn->page = new (p) wire::CallPage{};
  return fd;
}

// Under the connection's write_mu.
bool SendWake(Conn* conn) {
  if (conn->wake_queued) return true;
  conn->wake_queued = wire::WriteFrame(conn->fd, wire::kWake, nullptr, 0);
  return conn->wake_queued;
}

// The ranges the client posted with the call, read once and kept to the
// page: the client's word on them is not trusted beyond that.
void TakePosted(UserCtx* ctx, wire::CallPage* page) {
  ctx->region_count = wire::TakeRegions(page, ctx->regions);
  ctx->posted = ctx->region_count != 0 ? page : nullptr;
  page->argWriteCount = 0;
  page->hintCount = 0;
}

// One call posted on the page. Only the process that connected maps it, so
// that is the process whose memory the call's copies reach.
bool ServePageCall(hxk_CharDevice* dev, hxk_CharDevFile* file, UserCtx* ctx, Conn* conn) {
  wire::CallPage* page = conn->page;
  const uint32_t cmd = page->cmd;
  const uint64_t arg = page->arg;
  {
    std::lock_guard<std::mutex> g(conn->write_mu);
    conn->in_op = true;
  }
  ctx->sender = conn->peer;
  TakePosted(ctx, page);
  int32_t result = 0;
  HXK_ReturnStatus r = RunIoctl(dev, file, ctx, cmd, arg, &result);
  ctx->sender = 0;
  ctx->posted = nullptr;
  std::lock_guard<std::mutex> g(conn->write_mu);
  conn->in_op = false;
  page->status = r;
  page->result = result;
  page->state.store(wire::kCallAnswered, std::memory_order_seq_cst);
  bool ok = true;
  if (page->clientAsleep.exchange(0, std::memory_order_seq_cst) != 0)
    ok = wire::WriteFrame(conn->fd, wire::kDoorbell, nullptr, 0);
  if (ok && conn->wake_pending) ok = SendWake(conn);
  conn->wake_pending = false;
  return ok;
}

void Serve(hxk_CharDevice* dev, Conn* conn) {
  ModuleScope scope(dev);
  ucred cred{};
  socklen_t clen = sizeof cred;
  ::getsockopt(conn->fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
  hxk_CharDevFile file{dev, dev->dev_priv, 0, static_cast<uint32_t>(cred.pid)};
  UserCtx ctx{false, conn, cred.pid};
  // Open and close are operations too: a device may map memory for the
  // client in them.
  HXK_ReturnStatus st;
  {
    Scope s(&ctx);
    st = dev->ops.open ? dev->ops.open(&file) : HXK_ReturnStatus(HXK_OK);
  }
  {
    std::lock_guard<std::mutex> g(conn->write_mu);
    const int pageFd = st == HXK_OK ? MakeCallPage(conn) : -1;
    wire::WriteFrameWithFd(conn->fd, wire::kOpened, &st, 4, pageFd);
    if (pageFd >= 0) ::close(pageFd);
  }
  auto answer = [conn](uint32_t type, const void* p, size_t n) {
    std::lock_guard<std::mutex> g(conn->write_mu);
    conn->in_op = false;
    bool ok = wire::WriteFrame(conn->fd, type, p, n);
    if (ok && conn->wake_pending) ok = SendWake(conn);
    conn->wake_pending = false;
    return ok;
  };
  if (st == HXK_OK) {
    wire::Frame f;
    for (;;) {
      wire::CallPage* page = conn->page;
      bool flagged = false;
      const wire::Woke woke = wire::AwaitCall(conn->fd, page ? &page->state : nullptr, wire::kCallPosted,
                                              page ? &page->hostAsleep : nullptr, &flagged);
      // A doorbell that comes all the same is read below and ignored.
      if (flagged) page->hostAsleep.store(0, std::memory_order_seq_cst);
      if (woke == wire::Woke::kError) break;
      if (woke == wire::Woke::kReady) {
        if (!ServePageCall(dev, &file, &ctx, conn)) break;
        continue;
      }
      // A client sends fixed records between operations: an ioctl record
      // announcing more ends the open, not the host's memory.
      if (!wire::ReadFrame(conn->fd, &f, wire::ClientPayloadLimit)) break;
      if (f.type == wire::kDoorbell) continue;
      if (f.type == wire::kRewake) {
        std::lock_guard<std::mutex> g(conn->write_mu);
        conn->wake_queued = false;  // the one it ate
        if (!SendWake(conn)) break;
        continue;
      }
      {
        std::lock_guard<std::mutex> g(conn->write_mu);
        conn->in_op = true;
        // The client reads every waiting wake on its way to the answer.
        if (f.type == wire::kPoll) conn->wake_queued = false;
      }
      if (f.type == wire::kIoctl) {
        ctx.sender = f.sender;
        int32_t result = 0;
        HXK_ReturnStatus r = RunIoctl(dev, &file, &ctx, wire::Get<uint32_t>(f.payload, 0),
                                      wire::Get<uint64_t>(f.payload, 4), &result);
        ctx.sender = 0;
        uint8_t out[8];
        std::memcpy(out, &r, 4);
        std::memcpy(out + 4, &result, 4);
        if (!answer(wire::kDone, out, 8)) break;
      } else if (f.type == wire::kPoll) {
        uint32_t out[2] = {0, 0};
        out[0] = RunPoll(dev, &file, &out[1]);
        if (!answer(wire::kPolled, out, 8)) break;
      } else {
        std::lock_guard<std::mutex> g(conn->write_mu);
        conn->in_op = false;
      }
      // Anything else out of turn (a late copy answer) is ignored.
    }
    Scope s(&ctx);
    if (dev->ops.close) dev->ops.close(&file);
  }
  // The client's close waits for this end of the stream: the close
  // operation has run when it returns.
  ::shutdown(conn->fd, SHUT_RDWR);
  if (conn->page != nullptr) ::munmap(conn->page, wire::kCallPageSize);
  conn->page = nullptr;
  conn->done = true;
}

void Accept(hxk_CharDevice* dev) {
  for (;;) {
    pollfd p[2] = {{dev->listen_fd, POLLIN, 0}, {dev->stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(dev->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each ioctl names its sender: a descriptor passed on or inherited may
    // be used by another process than the one that connected.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ucred cred{};
    socklen_t clen = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
    std::lock_guard<std::mutex> g(dev->mu);
    // Reap opens that ended.
    size_t mine = 0;
    for (auto it = dev->conns.begin(); it != dev->conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = dev->conns.erase(it);
      } else {
        mine += (*it)->peer == cred.pid;
        ++it;
      }
    }
    if (dev->conns.size() >= g_max_opens_per_device || mine >= g_max_opens_per_peer) {
      // The answer fits the empty socket buffer, so this cannot block.
      HXK_ReturnStatus refused = HXK_LIMIT_EXCEEDED;
      uint32_t frame[3] = {wire::kOpened, 4, refused};
      ssize_t n = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->peer = cred.pid;
    Conn* c = conn.get();
    dev->conns.push_back(std::move(conn));
    c->thread = std::thread(Serve, dev, c);
  }
}

// In-process open: the operations run on the caller's thread.
class Local : public LocalFile {
 public:
  Local(hxk_CharDevice* dev) : dev_(dev), file_{dev, dev->dev_priv, 0, static_cast<uint32_t>(::getpid())} {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Local() override { ::close(wake_fd_); }
  // The operations run under the registering module, as they do for opens
  // from other processes: what they take is the module's.
  uint32_t Open() {
    ModuleScope module(dev_);
    UserCtx ctx{true, nullptr, ::getpid()};
    Scope s(&ctx);
    return dev_->ops.open ? dev_->ops.open(&file_) : HXK_ReturnStatus(HXK_OK);
  }
  uint32_t Ioctl(uint32_t cmd, uint64_t arg, int32_t* result) override {
    if (!Registered()) return HXK_NOT_FOUND;
    ModuleScope module(dev_);
    // The opener, as the file names it: no system call on every command.
    UserCtx ctx{true, nullptr, static_cast<pid_t>(file_.pid)};
    return RunIoctl(dev_, &file_, &ctx, cmd, arg, result);
  }
  uint32_t Poll(uint32_t* events) override {
    if (!Registered()) return HXK_NOT_FOUND;
    ModuleScope module(dev_);
    return RunPoll(dev_, &file_, events);
  }
  void Close() override {
    if (!Registered()) return;  // the device closed its opens when it went
    {
      std::lock_guard<std::mutex> g(dev_->mu);
      auto& v = dev_->local_wake_fds;
      v.erase(std::remove(v.begin(), v.end(), wake_fd_), v.end());
    }
    ModuleScope module(dev_);
    UserCtx ctx{true, nullptr, ::getpid()};
    Scope s(&ctx);
    if (dev_->ops.close) dev_->ops.close(&file_);
  }
  int WakeFd() const override { return wake_fd_; }

 private:
  bool Registered() const {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_devices.find(name_);
    return it != g_devices.end() && it->second == dev_;
  }

  hxk_CharDevice* dev_;
  hxk_CharDevFile file_;
  int wake_fd_ = -1;
  std::string name_ = dev_->name;
};

std::shared_ptr<LocalFile> OpenLocal(const std::string& name, uint32_t* status) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_devices.find(name);
  if (it == g_devices.end()) {
    *status = HXK_NOT_FOUND;
    return nullptr;
  }
  auto file = std::make_shared<Local>(it->second);
  *status = file->Open();
  if (*status != HXK_OK) return nullptr;
  std::lock_guard<std::mutex> d(it->second->mu);
  it->second->local_wake_fds.push_back(file->WakeFd());
  return file;
}

// A copy by pid; when that is this process, without the kernel where it
// can.
ssize_t CopyByPid(pid_t pid, bool write, uint64_t user, void* kernel, uint32_t len) {
  if (pid == SelfPid()) return write ? WriteSelf(user, kernel, len) : ReadSelf(kernel, user, len);
  iovec k{kernel, len};
  iovec u{reinterpret_cast<void*>(user), len};
  return write ? ::process_vm_writev(pid, &k, 1, &u, 1, 0) : ::process_vm_readv(pid, &k, 1, &u, 1, 0);
}

HXK_ReturnStatus CopyLocal(pid_t pid, bool write, uint64_t user, void* kernel, uint32_t len) {
  if (len == 0) return HXK_OK;
  return CopyByPid(pid, write, user, kernel, len) == static_cast<ssize_t>(len) ? HXK_OK : HXK_INVALID_MEMMAP;
}

// The sender's memory without a round trip; false when the kernel does not
// let the host reach it (a bad address is the same answer the client gives).
bool CopySender(UserCtx* ctx, bool write, uint64_t user, void* kernel, uint32_t len, HXK_ReturnStatus* st) {
  if (len == 0) {
    *st = HXK_OK;
    return true;
  }
  ssize_t n = CopyByPid(ctx->sender, write, user, kernel, len);
  if (n < 0 && (errno == EPERM || errno == ESRCH || errno == ENOSYS)) return false;
  *st = n == static_cast<ssize_t>(len) ? HXK_OK : HXK_INVALID_MEMMAP;
  return true;
}

// A copy that reaches the client's memory: by its pid, or as a request.
HXK_ReturnStatus CopyRemote(UserCtx* ctx, bool write, uint64_t user, void* kernel, uint32_t len) {
  const CopyMode mode = g_copy_mode;
  if (mode == CopyMode::kDirect) return CopyLocal(ctx->sender != 0 ? ctx->sender : ctx->pid, write, user, kernel, len);
  Conn* c = ctx->conn;
  if (mode == CopyMode::kAuto && ctx->sender != 0 && c->reachable) {
    HXK_ReturnStatus st;
    if (CopySender(ctx, write, user, kernel, len, &st)) return st;
    c->reachable = false;
  }
  wire::Frame f;
  {
    std::lock_guard<std::mutex> g(c->write_mu);
    bool ok = write ? wire::WriteFrame2(c->fd, wire::kWrite, &user, 8, kernel, len)
                    : [&] {
                        uint8_t req[12];
                        std::memcpy(req, &user, 8);
                        std::memcpy(req + 8, &len, 4);
                        return wire::WriteFrame(c->fd, wire::kRead, req, sizeof req);
                      }();
    if (!ok) return HXK_IS_DISCONNECTED;
  }
  uint32_t want = write ? wire::kWritten : wire::kData;
  do {
    if (!wire::ReadFrame(c->fd, &f, wire::ClientPayloadLimit, write ? 0 : len)) return HXK_IS_DISCONNECTED;
  } while (f.type != want);
  HXK_ReturnStatus st = wire::Get<uint32_t>(f.payload, 0);
  if (st != HXK_OK) return st;
  if (!write) {
    if (f.payload.size() != 4u + len) return HXK_INVALID_MEMMAP;
    std::memcpy(kernel, f.payload.data() + 4, len);
  }
  return HXK_OK;
}

// The copies out kept on the page, made in the client's memory now: a copy
// that reaches past the posted bytes must find them there.
HXK_ReturnStatus FlushPosted(UserCtx* ctx) {
  wire::CallPage* page = ctx->posted;
  const uint32_t n = page->argWriteCount;
  page->argWriteCount = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const wire::ArgWrite w = page->argWrites[i];
    const wire::ArgRegion& r = ctx->regions[w.region];
    HXK_ReturnStatus st = CopyRemote(ctx, true, r.address + w.offset, page->argBytes + r.offset + w.offset, w.length);
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

// Notes a copy out of [offset, offset + length) of a region; a write that
// meets a noted one of the region joins it, as every byte between is
// written.
HXK_ReturnStatus NotePostedWrite(UserCtx* ctx, uint32_t region, uint32_t offset, uint32_t length) {
  wire::CallPage* page = ctx->posted;
  const uint32_t end = offset + length;
  for (uint32_t i = 0; i < page->argWriteCount; ++i) {
    wire::ArgWrite& w = page->argWrites[i];
    if (w.region != region || offset > w.offset + w.length || end < w.offset) continue;
    const uint32_t lo = std::min(offset, w.offset), hi = std::max(end, w.offset + w.length);
    w = {region, lo, hi - lo};
    return HXK_OK;
  }
  if (page->argWriteCount == wire::kArgWritesMax) {
    if (HXK_ReturnStatus st = FlushPosted(ctx); st != HXK_OK) return st;
  }
  page->argWrites[page->argWriteCount++] = {region, offset, length};
  return HXK_OK;
}

// A buffer of `len` bytes at an address the argument's bytes hold, which
// this call copied: the client may post it with its next such call.
void NoteHint(UserCtx* ctx, uint64_t user, uint32_t len) {
  wire::CallPage* page = ctx->posted;
  const wire::ArgRegion& arg = ctx->regions[0];
  if (arg.address != page->arg) return;
  for (uint32_t at = 0; at + 8 <= arg.length; at += 4) {
    uint64_t p;
    std::memcpy(&p, page->argBytes + arg.offset + at, 8);
    if (p != user) continue;
    for (uint32_t i = 0; i < page->hintCount; ++i) {
      if (page->hints[i].pointerAt != at) continue;
      page->hints[i].length = std::max(page->hints[i].length, len);
      return;
    }
    if (page->hintCount < wire::kArgRegionsMax - 1) page->hints[page->hintCount++] = {at, len};
    return;
  }
}

// A copy of a call that posted bytes. Inside a posted range it is served
// there; one that only meets them goes to the client's memory after the
// copies out kept on the page, and leaves the page's bytes as the
// memory's.
HXK_ReturnStatus CopyPosted(UserCtx* ctx, bool write, uint64_t user, void* kernel, uint32_t len) {
  wire::CallPage* page = ctx->posted;
  uint64_t last;
  if (len == 0 || __builtin_add_overflow(user, len, &last)) return CopyRemote(ctx, write, user, kernel, len);
  bool meets = false;
  for (uint32_t i = 0; i < ctx->region_count; ++i) {
    const wire::ArgRegion& r = ctx->regions[i];
    const uint64_t end = r.address + r.length;
    if (last <= r.address || user >= end) continue;
    if (user < r.address || last > end) {
      meets = true;
      continue;
    }
    const uint32_t off = static_cast<uint32_t>(user - r.address);
    uint8_t* bytes = page->argBytes + r.offset + off;
    // A buffer posted on the last call's word stays posted.
    if (i != 0) NoteHint(ctx, r.address, r.length);
    if (!write) {
      std::memcpy(kernel, bytes, len);
      return HXK_OK;
    }
    if ((r.flags & wire::kArgWritable) == 0) {
      HXK_ReturnStatus st = CopyRemote(ctx, true, user, kernel, len);
      if (st == HXK_OK) std::memcpy(bytes, kernel, len);
      return st;
    }
    std::memcpy(bytes, kernel, len);
    return NotePostedWrite(ctx, i, off, len);
  }
  if (!meets) {
    HXK_ReturnStatus st = CopyRemote(ctx, write, user, kernel, len);
    if (st == HXK_OK) NoteHint(ctx, user, len);
    return st;
  }
  if (HXK_ReturnStatus st = FlushPosted(ctx); st != HXK_OK) return st;
  HXK_ReturnStatus st = CopyRemote(ctx, write, user, kernel, len);
  if (st == HXK_OK) NoteHint(ctx, user, len);
  if (st != HXK_OK || !write) return st;
  for (uint32_t i = 0; i < ctx->region_count; ++i) {
    const wire::ArgRegion& r = ctx->regions[i];
    const uint64_t lo = std::max(user, r.address), hi = std::min(last, r.address + r.length);
    if (lo < hi)
      std::memcpy(page->argBytes + r.offset + (lo - r.address), static_cast<const uint8_t*>(kernel) + (lo - user),
                  hi - lo);
  }
  return st;
}

HXK_ReturnStatus Copy(bool write, uint64_t user, void* kernel, uint32_t len) {
  UserCtx* ctx = t_user;
  if (ctx == nullptr || (kernel == nullptr && len != 0)) return HXK_BAD_PARAM;
  if (ctx->local) return CopyLocal(SelfPid(), write, user, kernel, len);
  if (ctx->posted != nullptr) return CopyPosted(ctx, write, user, kernel, len);
  return CopyRemote(ctx, write, user, kernel, len);
}

// Sends a request to the client of the running operation and waits for
// its answer of type `want`.
HXK_ReturnStatus Ask(Conn* c, uint32_t type, const void* req, size_t len, int passFd, uint32_t want,
                     wire::Frame* answer) {
  {
    std::lock_guard<std::mutex> g(c->write_mu);
    if (!wire::WriteFrameWithFd(c->fd, type, req, len, passFd)) return HXK_IS_DISCONNECTED;
  }
  do {
    if (!wire::ReadFrame(c->fd, answer, wire::ClientPayloadLimit)) return HXK_IS_DISCONNECTED;
  } while (answer->type != want);
  return wire::Get<uint32_t>(answer->payload, 0);
}

}  // namespace

void SetCopyMode(CopyMode mode) { g_copy_mode = mode; }
void SetOpenLimits(unsigned per_device, unsigned per_peer) {
  g_max_opens_per_device = per_device;
  g_max_opens_per_peer = per_peer;
}
CopyMode GetCopyMode() { return g_copy_mode; }

}  // namespace hxk::dev

using namespace hxk::dev;

extern "C" {

HXK_ReturnStatus hxk_CharDevRegister(uint32_t moduleID, const char* name, const hxk_CharDevOps* ops,
                                     hxk_CharDevCleanupFn cleanup, uint64_t devPriv, hxk_CharDev* out) {
  if (name == nullptr || *name == '\0' || ops == nullptr || out == nullptr || std::strchr(name, '/') ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_devices.count(name)) return HXK_EXISTS;
  auto dev = std::make_unique<hxk_CharDevice>();
  dev->name = name;
  dev->host = hxk::Host::Current();
  dev->module = moduleID;
  dev->path = wire::Path("dev", name, dev->host ? dev->host->config().root.string() : std::string());
  dev->ops = *ops;
  dev->cleanup = cleanup;
  dev->dev_priv = devPriv;
  MakeDirs(dev->path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (dev->path.size() >= sizeof sa.sun_path) return HXK_BAD_PARAM;
  std::memcpy(sa.sun_path, dev->path.c_str(), dev->path.size() + 1);
  ::unlink(dev->path.c_str());
  dev->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (dev->listen_fd < 0 || ::bind(dev->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(dev->listen_fd, 64) != 0) {
    if (dev->listen_fd >= 0) ::close(dev->listen_fd);
    return HXK_FAILURE;
  }
  ::chmod(dev->path.c_str(), 0600);
  dev->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  hxk_CharDevice* d = dev.release();
  d->acceptor = std::thread(Accept, d);
  g_devices[name] = d;
  SetLocalOpener(OpenLocal);
  *out = d;
  return HXK_OK;
}

HXK_ReturnStatus hxk_CharDevUnregister(hxk_CharDev dev) {
  if (dev == nullptr) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = std::find_if(g_devices.begin(), g_devices.end(), [&](auto& kv) { return kv.second == dev; });
    if (it == g_devices.end()) return HXK_NOT_FOUND;
    g_devices.erase(it);
  }
  uint64_t one = 1;
  ssize_t w = ::write(dev->stop_fd, &one, sizeof one);
  (void)w;
  dev->acceptor.join();
  ::close(dev->listen_fd);
  ::unlink(dev->path.c_str());
  {
    std::lock_guard<std::mutex> g(dev->mu);
    for (auto& c : dev->conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : dev->conns) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(dev->stop_fd);
  if (dev->cleanup) dev->cleanup(dev->dev_priv);
  delete dev;
  return HXK_OK;
}

HXK_ReturnStatus hxk_CharDevWakePollers(hxk_CharDev dev) {
  if (dev == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(dev->mu);
  for (auto& c : dev->conns) {
    if (c->done) continue;
    std::lock_guard<std::mutex> w(c->write_mu);
    if (c->in_op) c->wake_pending = true;
    else SendWake(c.get());
  }
  uint64_t one = 1;
  for (int fd : dev->local_wake_fds) {
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
  return HXK_OK;
}

// A copy may wait for the client (or fault on its memory), so it is a sleep.
HXK_ReturnStatus hxk_CopyFromUser(void* dst, uint64_t userSrc, uint32_t len) {
  hxk::CheckMaySleep("hxk_CopyFromUser");
  return Copy(false, userSrc, dst, len);
}

HXK_ReturnStatus hxk_CopyToUser(uint64_t userDst, const void* src, uint32_t len) {
  hxk::CheckMaySleep("hxk_CopyToUser");
  return Copy(true, userDst, const_cast<void*>(src), len);
}

HXK_ReturnStatus hxk_CharDevMapUser(int fd, uint64_t length, uint64_t* userAddr) {
  UserCtx* ctx = t_user;
  if (ctx == nullptr) return HXK_NOT_SUPPORTED;
  if (fd < 0 || length == 0 || userAddr == nullptr) return HXK_BAD_PARAM;
  if (ctx->local) {
    void* u = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (u == MAP_FAILED) return HXK_NO_MEMORY;
    *userAddr = reinterpret_cast<uint64_t>(u);
    return HXK_OK;
  }
  wire::Frame f;
  HXK_ReturnStatus st = Ask(ctx->conn, wire::kMap, &length, 8, fd, wire::kMapped, &f);
  if (st == HXK_OK) *userAddr = wire::Get<uint64_t>(f.payload, 4);
  return st;
}

HXK_ReturnStatus hxk_CharDevUnmapUser(uint64_t userAddr, uint64_t length) {
  UserCtx* ctx = t_user;
  if (ctx == nullptr) return HXK_NOT_SUPPORTED;
  if (userAddr == 0 || length == 0) return HXK_BAD_PARAM;
  if (ctx->local) {
    ForgetLocalMap(userAddr, length);
    return ::munmap(reinterpret_cast<void*>(userAddr), length) == 0 ? HXK_OK : HXK_BAD_PARAM;
  }
  uint64_t req[2] = {userAddr, length};
  wire::Frame f;
  HXK_ReturnStatus st = Ask(ctx->conn, wire::kUnmap, req, sizeof req, -1, wire::kUnmapped, &f);
  // A client that has gone (its close is running) took its mappings along.
  return st == HXK_IS_DISCONNECTED ? HXK_ReturnStatus(HXK_OK) : st;
}

}  // extern "C"
