#include "agents/config/runtime/dataplane_hxklink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agents/config/runtime/io_worker.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/runtime/work_group.h"
#include "hxkuser/hxku.h"

namespace CfgAgent {

namespace {

const char* const kFamilyName = "AF_HXKLINK";

uint16_t TotalLength(const unsigned char* header) {
  return static_cast<uint16_t>((header[2] << 8) | header[3]);
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

DataplaneHxklink::DataplaneHxklink(const std::string& linkName, const PacketHandler& packetHandler,
                                   const LinkStatusHandler& linkStatusHandler, const HealthCheck& healthCheck,
                                   unsigned int bufferSize)
    : DataplaneLink(packetHandler, linkStatusHandler, healthCheck),
      linkName(linkName),
      bufferSize(bufferSize),
      txQueue(MsgQueue<unsigned char, FreeDeleter>::NO_LIMIT, true, true),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DataplaneHxklink::~DataplaneHxklink() {
  if (monitorTimer) {
    monitorTimer->SetDestroying();
    if (!monitorTimer->cancelled()) monitorTimer->Cancel();
    monitorTimer.reset();
  }
  if (fd >= 0) hxku_close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (callerFd_ >= 0) ::close(callerFd_);
}

void DataplaneHxklink::BuildAddress(const std::string& name, unsigned char (&address)[ADDRESS_LEN]) {
  std::memset(address, 0, sizeof address);
  uint16_t family = AF_HXKLINK;
  std::memcpy(address, &family, sizeof family);
  std::memcpy(address + 2, name.data(), std::min(name.size(), MAX_NAME_LEN));
}

bool DataplaneHxklink::Start() {
  OpenLink();
  auto timer = boost::shared_ptr<AsyncTimer<DataplaneHxklink>>(
      new AsyncTimer<DataplaneHxklink>(GetIoService(), &DataplaneHxklink::LinkMonitorTimerHandler, this));
  {
    Lock lock(linkLock);
    monitorTimer = timer;
    timer->Start(MONITOR_INTERVAL_US);
  }
  PostWorkItem(this, &DataplaneHxklink::HxkLinkRxLoop);
  PostWorkItem(this, &DataplaneHxklink::HxkLinkTxLoop);
  return true;
}

void DataplaneHxklink::Stop() {
  boost::shared_ptr<AsyncTimer<DataplaneHxklink>> timer;
  {
    Lock lock(linkLock);
    ++monitorEpoch_;
    timer.swap(monitorTimer);
  }
  // A pending wait would otherwise open the link again within 5 s.
  if (timer) timer->Cancel();
  CloseLink();
}

void DataplaneHxklink::Reopen() {
  auto timer = boost::shared_ptr<AsyncTimer<DataplaneHxklink>>(
      new AsyncTimer<DataplaneHxklink>(GetIoService(), &DataplaneHxklink::LinkMonitorTimerHandler, this));
  boost::shared_ptr<AsyncTimer<DataplaneHxklink>> old;
  {
    Lock lock(linkLock);
    ++monitorEpoch_;
    old.swap(monitorTimer);
    monitorTimer = timer;
    timer->Start(MONITOR_INTERVAL_US);
  }
  // Only one monitor: the one this call replaced must not run again.
  if (old) old->Cancel();
  CFGAGENT_LOG(LEVEL_DEBUG, "dataplane hxklink reopen scheduled");
}

bool DataplaneHxklink::Send(unsigned char* buffer) {
  if (!callerSends_) {
    if (!txQueue.Put(buffer)) {
      std::free(buffer);
      return false;
    }
    return true;
  }
  std::lock_guard<std::mutex> lock(sendLock_);
  if (queued_ == 0 && txRunning && SendOnCaller(buffer)) return true;
  if (!txQueue.Put(buffer)) {
    if (carry_.buffer == buffer) carry_ = Carry();
    std::free(buffer);
    return false;
  }
  ++queued_;
  return true;
}

int DataplaneHxklink::CallerDescriptor() {
  const uint64_t open = openGeneration_.load(std::memory_order_acquire);
  if (open == 0) return -1;
  if (callerFd_ >= 0 && callerGeneration_ == open) return callerFd_;
  Lock lock(linkLock, std::try_to_lock);
  if (!lock.owns_lock() || !connected_ || fd < 0) return -1;
  if (callerFd_ >= 0) ::close(callerFd_);
  callerFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  callerGeneration_ = generation_;
  return callerFd_;
}

bool DataplaneHxklink::SendOnCaller(unsigned char* buffer) {
  const uint16_t length = TotalLength(buffer);
  // A short one is the transmit loop's to drop, with its log line.
  if (length < 4) return false;
  const int d = CallerDescriptor();
  if (d < 0) return false;
  ssize_t n;
  do {
    n = ::send(d, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == length) {
    std::free(buffer);
    return true;
  }
  // A full socket or a failure: the transmit loop waits for the one and
  // reports the other.
  if (n > 0) carry_ = Carry{buffer, static_cast<size_t>(n), callerGeneration_};
  return false;
}

size_t DataplaneHxklink::CarryLeft(const unsigned char* buffer, uint64_t generation) {
  std::lock_guard<std::mutex> lock(sendLock_);
  const uint16_t length = TotalLength(buffer);
  if (carry_.buffer != buffer) return length;
  const Carry carry = carry_;
  carry_ = Carry();
  return carry.generation == generation ? length - carry.sent : 0;
}

void DataplaneHxklink::Close() {
  Stop();
  rxRunning = false;
  txRunning = false;
  txQueue.Close();
  {
    Lock lock(linkLock);
    stateChanged_.notify_all();
  }
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // Nothing to do: the receive loop still sees the flag within a second.
  }
}

void DataplaneHxklink::OpenLink() {
  Lock lock(linkLock);
  OpenLinkLocked();
}

void DataplaneHxklink::OpenLinkLocked() {
  if (connected_ && fd != -1) {
    CFGAGENT_LOG(LEVEL_TRACE, "Connection of %1 is OK", kFamilyName);
    return;
  }
  if (!rxRunning) return;  // closed for good
  int s = hxku_socket(AF_HXKLINK, SOCK_DGRAM, 0);
  if (s < 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Could not open %1 socket: %2, error: %3", kFamilyName, s, ErrnoText(errno))
        .tag("errorCode:LCP00121");
    return;
  }
  unsigned char address[ADDRESS_LEN];
  BuildAddress(linkName, address);
  if (hxku_connect(s, reinterpret_cast<const sockaddr*>(address), sizeof address) != 0) {
    int error = errno;
    CFGAGENT_LOG(LEVEL_ERROR, "Could not connect to %1 socket (\"%2\"), error: %3", kFamilyName, linkName,
                 ErrnoText(error))
        .tag("errorCode:LCP00122");
    hxku_close(s);
    fd = -1;
    connected_ = false;
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "connected to %1 socket %2", kFamilyName, linkName);
  int size = static_cast<int>(bufferSize);
  if (::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Could not set %1 send buffer size: %2", kFamilyName, ErrnoText(errno))
        .tag("errorCode:LCP00123");
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "%1 send buffer set to %2 bytes", linkName, bufferSize);
  }
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Could not set %1 receive buffer size: %2", kFamilyName, ErrnoText(errno))
        .tag("errorCode:LCP00123");
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "%1 receive buffer set to %2 bytes", linkName, bufferSize);
  }
  fd = s;
  ++generation_;
  connected_ = true;
  openGeneration_.store(generation_, std::memory_order_release);
  if (linkStatusHandler) linkStatusHandler(this, LINK_UP);
  stateChanged_.notify_all();
}

void DataplaneHxklink::CloseGeneration(uint64_t generation) {
  Lock lock(linkLock);
  CloseLocked(generation);
}

void DataplaneHxklink::CloseLocked(uint64_t generation) {
  if (!connected_) return;
  if (generation != 0 && generation != generation_) return;
  // Wakes the loops blocked on their duplicates of this socket.
  ::shutdown(fd, SHUT_RDWR);
  if (hxku_close(fd) != 0) {
    // Linux releases the descriptor even when close reports an
    // interruption: closing it again could close a reused number.
    CFGAGENT_LOG(LEVEL_ERROR, "Could not close netlink connection: %1", ErrnoText(errno))
        .tag("errorCode:LCP00126");
  }
  connected_ = false;
  openGeneration_.store(0, std::memory_order_release);
  fd = -1;
  if (linkStatusHandler) linkStatusHandler(this, LINK_DOWN);
  stateChanged_.notify_all();
}

bool DataplaneHxklink::Current(uint64_t generation) {
  Lock lock(linkLock);
  return connected_ && generation_ == generation;
}

void DataplaneHxklink::LinkMonitorTimerHandler() {
  bool unhealthy = false;
  uint64_t epoch;
  {
    Lock lock(linkLock);
    epoch = monitorEpoch_;
    if (fd != -1 && healthCheck) unhealthy = !healthCheck(fd);
  }
  if (unhealthy) CloseLink();
  OpenLink();
  Lock lock(linkLock);
  if (monitorTimer && epoch == monitorEpoch_) monitorTimer->Start(MONITOR_INTERVAL_US);
}

int DataplaneHxklink::AcquireDescriptor(const std::atomic<bool>& running, uint64_t* generation) {
  Lock lock(linkLock);
  while (running && !(connected_ && fd >= 0)) stateChanged_.wait_for(lock, std::chrono::seconds(5));
  if (!running) return -1;
  *generation = generation_;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int DataplaneHxklink::TxDescriptor(int current, uint64_t* generation) {
  // The same opening as for the last buffer: keep its duplicate.
  if (current >= 0 && openGeneration_.load(std::memory_order_acquire) == *generation && txRunning) return current;
  if (current >= 0) ::close(current);
  return AcquireDescriptor(txRunning, generation);
}

void DataplaneHxklink::HxkLinkTxLoop() {
  int d = -1;
  uint64_t generation = 0;
  std::vector<unsigned char*> buffers;
  buffers.reserve(TX_BATCH);
  std::vector<iovec> chunks;
  chunks.reserve(TX_BATCH);
  // Buffers are taken a few at a time: one lock for what a burst queued, and
  // one send for the burst, since the channel is a stream framed by each
  // message's own length.
  while (txRunning && txQueue.GetSome(buffers, TX_BATCH)) {
    size_t next = 0;
    while (next < buffers.size() && txRunning) {
      // The run of buffers from `next` that can go out together.
      chunks.clear();
      size_t end = next;
      for (; end < buffers.size(); ++end) {
        unsigned char* buffer = buffers[end];
        uint16_t length = TotalLength(buffer);
        // A short one is dropped at the head of the next run.
        if (length < 4 && !chunks.empty()) break;
        CFGAGENT_LOG(LEVEL_DEBUG, "HxkLink: %1: get a message from controller: %2, length: %3", linkName,
                     static_cast<const void*>(buffer), length);
        if (length < 4) {
          // The kernel frames the stream by this length: a message shorter
          // than its header would make it close the channel for every later
          // message.
          CFGAGENT_LOG(LEVEL_ERROR, "HxkLink: %1: dropping a message of length %2, shorter than its header", linkName,
                       length)
              .tag("errorCode:LCP00127");
          std::free(buffer);
          buffers[end] = nullptr;
          next = end + 1;
          continue;
        }
        chunks.push_back({buffer, length});
      }
      if (chunks.empty()) continue;
      d = TxDescriptor(d, &generation);
      if (d < 0) {
        for (; next < end; ++next) std::free(buffers[next]);
        continue;
      }
      if (callerSends_) {
        // A buffer a caller began goes on from where the socket stopped
        // taking it; on another opening its head is gone with the old one.
        const size_t left = CarryLeft(buffers[next], generation);
        if (left == 0) {
          CFGAGENT_LOG(LEVEL_ERROR, "HxkLink: %1: dropping a message cut short by a link failure", linkName)
              .tag("errorCode:LCP00127");
          std::free(buffers[next]);
          buffers[next++] = nullptr;
          chunks.erase(chunks.begin());
          if (chunks.empty()) continue;
        } else {
          chunks[0].iov_base = static_cast<unsigned char*>(chunks[0].iov_base) + (chunks[0].iov_len - left);
          chunks[0].iov_len = left;
        }
      }
      // `next` is the buffer being sent, `offset` what of it has gone.
      size_t chunk = 0, offset = 0;
      bool failed = false;
      while (chunk < chunks.size()) {
        msghdr message{};
        message.msg_iov = chunks.data() + chunk;
        message.msg_iovlen = chunks.size() - chunk;
        ssize_t n = ::sendmsg(d, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
          CFGAGENT_LOG(LEVEL_DEBUG, "HxkLink: %1: hit signal, continue", linkName);
          continue;
        }
        if (n < 0) {
          CFGAGENT_LOG(LEVEL_ERROR, "HxkLink: %1: link down", linkName).tag("errorCode:LCP00127");
          CloseGeneration(generation);
          failed = true;
          break;
        }
        for (size_t sent = static_cast<size_t>(n); sent > 0 && chunk < chunks.size();) {
          iovec& p = chunks[chunk];
          const size_t part = std::min(sent, p.iov_len);
          p.iov_base = static_cast<unsigned char*>(p.iov_base) + part;
          p.iov_len -= part;
          offset += part;
          sent -= part;
          CFGAGENT_LOG(LEVEL_DEBUG, "HxkLink: %1: sending %2 bytes to kernel, left %3, offset %4", linkName,
                       static_cast<long>(part), p.iov_len, offset);
          if (p.iov_len == 0) {
            std::free(buffers[next]);
            buffers[next++] = nullptr;
            ++chunk;
            offset = 0;
          }
        }
      }
      // The buffer the failure met is dropped; those behind it wait for the
      // link to open again.
      if (failed) {
        std::free(buffers[next]);
        buffers[next++] = nullptr;
      }
    }
    for (; next < buffers.size(); ++next) std::free(buffers[next]);  // closed for good
    if (callerSends_) {
      std::lock_guard<std::mutex> lock(sendLock_);
      queued_ -= buffers.size();
    }
    buffers.clear();
  }
  if (d >= 0) ::close(d);
}

bool DataplaneHxklink::ReceiveAll(int d, unsigned char* buf, size_t len, ssize_t* last) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(d, buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      *last = n;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

DataplaneHxklink::Read DataplaneHxklink::ReadMessage(int d, unsigned char** message, uint16_t* length,
                                                     ssize_t* last) {
  unsigned char header[4];
  if (!ReceiveAll(d, header, sizeof header, last)) return Read::kEnded;
  *length = TotalLength(header);
  if (*length < 4) return Read::kBroken;
  auto* bytes = static_cast<unsigned char*>(std::malloc(*length));
  if (bytes == nullptr) {
    ::syslog(LOG_ERR, "CFGAGENT_ALLOC_FAIL : CfgAgent error: no memory!");
    std::fflush(nullptr);
    std::exit(1);
  }
  std::memcpy(bytes, header, sizeof header);
  if (!ReceiveAll(d, bytes + 4, *length - 4u, last)) {
    std::free(bytes);
    return Read::kEnded;
  }
  *message = bytes;
  return Read::kMessage;
}

void DataplaneHxklink::ReceiveMessages(int d, uint64_t generation) {
  while (rxRunning) {
    pollfd p[2] = {{d, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) {
      int error = errno;
      CFGAGENT_LOG(LEVEL_ERROR, "hxklink %1: poll error: %2:%3", linkName, r, ErrnoText(error))
          .tag("errorCode:LCP00124");
      CloseGeneration(generation);
      return;
    }
    if (p[1].revents) return;
    if (r <= 0 || p[0].revents == 0) {
      if (!Current(generation)) return;
      continue;
    }
    unsigned char* message = nullptr;
    uint16_t length = 0;
    ssize_t last = 0;
    const Read read = ReadMessage(d, &message, &length, &last);
    if (read == Read::kBroken) {
      // The stream has lost its framing: nothing after this can be trusted.
      CFGAGENT_LOG(LEVEL_ERROR, "hxklink %1: message length %2 is shorter than its header, closing the link",
                   linkName, length)
          .tag("errorCode:LCP00125");
      CloseGeneration(generation);
      return;
    }
    if (read == Read::kEnded) {
      // A close by another loop or by Stop ends the stream too: only a
      // failure of the link that is still open is one to report.
      if (Current(generation)) {
        int error = last < 0 ? errno : 0;
        CFGAGENT_LOG(LEVEL_ERROR, "hxklink %1: recv error: %2:%3", linkName, static_cast<long>(last),
                     ErrnoText(error))
            .tag("errorCode:LCP00125");
        CloseGeneration(generation);
      }
      return;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "hxkLink %1: received %2 byte from kernel", linkName, length);
    if (packetHandler) packetHandler(message, length);
    std::free(message);
  }
}

void DataplaneHxklink::HxkLinkRxLoop() {
  while (rxRunning) {
    uint64_t generation = 0;
    int d = AcquireDescriptor(rxRunning, &generation);
    if (d < 0) break;
    ReceiveMessages(d, generation);
    ::close(d);
  }
}

}  // namespace CfgAgent
