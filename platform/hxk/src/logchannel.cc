// Log channels: a ring per channel and a drainer thread that hands its bytes
// to the reader connected at $HXK_ROOT/logchannel/NAME.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "hxk/logchannel.h"
#include "platform/hxk/src/internal.h"

namespace hxk {

struct LogChannelImpl {
  static constexpr uint32_t kMagic = 0x4c43484e;
  uint32_t magic = kMagic;
  Host::Impl* host = nullptr;
  hxk_ModuleID owner = 0;
  std::string name;
  std::string path;

  std::mutex mu;
  std::vector<char> ring;
  size_t head = 0;  // first unread byte
  size_t used = 0;
  uint64_t dropped = 0;

  int listenFd = -1;
  int wakeFd = -1;  // eventfd: data written or stop asked
  std::atomic<bool> stop{false};
  std::thread drainer;

  void Drain();
  // Sends what the ring holds to fd; false when the reader went away.
  bool Flush(int fd);
};

namespace {

std::mutex gChannelsMu;
// Live channels by (host, name): the name is what a reader connects to.
std::map<std::pair<Host::Impl*, std::string>, LogChannelImpl*> gChannels;

LogChannelImpl* Valid(hxk_LogChannel h) {
  auto* ch = reinterpret_cast<LogChannelImpl*>(h);
  if (ch && ch->magic == LogChannelImpl::kMagic) return ch;
  Panic(Format("log channel %p is not a live channel", (void*)h));
  return nullptr;
}

std::string ChannelPath(Host::Impl& host, const std::string& name) {
  const char* env = std::getenv("HXK_ROOT");
  std::string root = !host.config.root.empty() ? host.config.root.string()
                     : env && *env               ? env
                                                 : "/tmp/hxk-root";
  return root + "/logchannel/" + name;
}

int Listen(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Destroy(LogChannelImpl* ch) {
  ch->stop = true;
  uint64_t one = 1;
  (void)!write(ch->wakeFd, &one, sizeof one);
  if (ch->drainer.joinable()) ch->drainer.join();
  close(ch->listenFd);
  close(ch->wakeFd);
  unlink(ch->path.c_str());
  ch->magic = 0;
  delete ch;
}

}  // namespace

bool LogChannelImpl::Flush(int fd) {
  for (;;) {
    const char* p;
    size_t n;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (used == 0) return true;
      p = ring.data() + head;
      n = std::min(used, ring.size() - head);
    }
    // Only the drainer consumes, so the bytes at p stay put while unlocked.
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::lock_guard<std::mutex> lk(mu);
    head = (head + size_t(sent)) % ring.size();
    used -= size_t(sent);
    if (size_t(sent) < n) return true;  // the reader is full; wait for POLLOUT
  }
}

void LogChannelImpl::Drain() {
  int reader = -1;
  while (!stop) {
    bool pending;
    {
      std::lock_guard<std::mutex> lk(mu);
      pending = used > 0;
    }
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {reader, 0, 0}};
    if (reader >= 0) fds[2].events = short(POLLRDHUP | (pending ? POLLOUT : 0));
    if (poll(fds, reader >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wakeFd, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (reader >= 0) close(reader);  // the newer collector takes over
        reader = fd;
      }
    }
    if (reader >= 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      close(reader);
      reader = -1;
    }
    if (reader >= 0 && !Flush(reader)) {
      close(reader);
      reader = -1;
    }
  }
  if (reader >= 0) close(reader);
}

void LeftoverLogChannels(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::vector<LogChannelImpl*> left;
  {
    std::lock_guard<std::mutex> lk(gChannelsMu);
    for (auto it = gChannels.begin(); it != gChannels.end();) {
      if (it->first.first == &host && it->second->owner == id) {
        left.push_back(it->second);
        it = gChannels.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (LogChannelImpl* ch : left) {
    out->push_back("log channel \"" + ch->name + "\"");
    Destroy(ch);
  }
}

}  // namespace hxk

using namespace hxk;

extern "C" {

hxk_LogChannel LogChannel_Create(hxk_uint32 size, const char* name) {
  Host::Impl* host = CurrentHost();
  if (!host || !name || size == 0) return nullptr;
  size_t len = strnlen(name, HXK_NAME_MAX);
  if (len == 0 || len >= HXK_NAME_MAX || strchr(name, '/')) return nullptr;
  std::string key(name, len);
  std::lock_guard<std::mutex> lk(gChannelsMu);
  if (gChannels.count({host, key})) return nullptr;
  auto* ch = new LogChannelImpl();
  ch->host = host;
  ch->owner = CurrentModule();
  ch->name = key;
  ch->path = ChannelPath(*host, key);
  try {
    ch->ring.resize(size);
  } catch (const std::bad_alloc&) {
    delete ch;
    return nullptr;
  }
  ch->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ch->listenFd = Listen(ch->path);
  if (ch->wakeFd < 0 || ch->listenFd < 0) {
    if (ch->wakeFd >= 0) close(ch->wakeFd);
    if (ch->listenFd >= 0) close(ch->listenFd);
    delete ch;
    return nullptr;
  }
  ch->drainer = std::thread([ch] { ch->Drain(); });
  gChannels[{host, key}] = ch;
  return reinterpret_cast<hxk_LogChannel>(ch);
}

HXK_ReturnStatus LogChannel_Write(hxk_LogChannel handle, const char* text, hxk_uint32 length) {
  LogChannelImpl* ch = Valid(handle);
  if (!ch) return HXK_INVALID_HANDLE;
  if (!text && length) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> lk(ch->mu);
    size_t cap = ch->ring.size();
    if (length > cap - ch->used) {
      ch->dropped++;
      return HXK_LIMIT_EXCEEDED;
    }
    size_t tail = (ch->head + ch->used) % cap;
    size_t first = std::min<size_t>(length, cap - tail);
    memcpy(ch->ring.data() + tail, text, first);
    memcpy(ch->ring.data(), text + first, length - first);
    ch->used += length;
  }
  uint64_t one = 1;
  (void)!write(ch->wakeFd, &one, sizeof one);
  return HXK_OK;
}

hxk_Bool LogChannel_BufferIsEmpty(hxk_LogChannel handle) {
  LogChannelImpl* ch = Valid(handle);
  if (!ch) return HXK_TRUE;
  std::lock_guard<std::mutex> lk(ch->mu);
  return ch->used == 0 ? HXK_TRUE : HXK_FALSE;
}

hxk_uint64 LogChannel_Dropped(hxk_LogChannel handle) {
  LogChannelImpl* ch = Valid(handle);
  if (!ch) return 0;
  std::lock_guard<std::mutex> lk(ch->mu);
  return ch->dropped;
}

void LogChannel_Destroy(hxk_LogChannel handle) {
  if (!handle) return;
  LogChannelImpl* ch = Valid(handle);
  if (!ch) return;
  {
    std::lock_guard<std::mutex> lk(gChannelsMu);
    gChannels.erase({ch->host, ch->name});
  }
  Destroy(ch);
}

}  // extern "C"
