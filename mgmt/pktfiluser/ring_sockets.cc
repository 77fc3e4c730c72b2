// The Unix stream socket between the roles: the producer listens and
// releases the tx ring whenever the consumer says 1, and everything still
// out when the consumer goes; the consumer connects, and connects again
// when the producer goes. And the library's entry for either role.
#include <pthread.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pktfiluser/rings.h"

namespace {

constexpr int kBacklog = 5;
constexpr useconds_t kRetryUs = 10;
constexpr int32_t kReturned = 1;
constexpr size_t kConsumerRead = 10;
constexpr size_t kReadInts = 256;  // integers the producer reads at a time

bool Address(sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (std::strlen(unixd_socket_path) >= sizeof a->sun_path) return false;
  std::strcpy(a->sun_path, unixd_socket_path);
  return true;
}

// Until input or the end comes; false on a wait error.
bool WaitForInput(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  if (select(fd + 1, &set, nullptr, nullptr, nullptr) >= 0) return true;
  error_log("libpktfiluser: select error");
  return false;
}

int Listen() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_log("libpktfiluser: Failed to create new socket");
    return -1;
  }
  sockaddr_un a;
  unlink(unixd_socket_path);
  if (!Address(&a) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error_log("libpktfiluser: Bind error");
    close(fd);
    return -1;
  }
  if (listen(fd, kBacklog) != 0) {
    error_log("libpktfiluser: Listen error");
    close(fd);
    return -1;
  }
  return fd;
}

// The consumer's integers until it goes. Every integer waiting is read at
// once: one release after a run of 1s frees all each of them would have.
void ServeConsumer(int fd) {
  int32_t v[kReadInts];
  size_t have = 0;  // bytes of an integer not yet whole, at the front of v
  for (;;) {
    if (!WaitForInput(fd)) continue;
    auto* bytes = reinterpret_cast<char*>(v);
    const ssize_t n = recv(fd, bytes + have, sizeof v - have, 0);
    if (n > 0) {
      have += size_t(n);
      const size_t whole = have / sizeof *v;
      bool returned = false;
      for (size_t i = 0; i < whole; ++i) returned |= v[i] == kReturned;
      have -= whole * sizeof *v;
      std::memmove(bytes, bytes + whole * sizeof *v, have);
      if (returned) ReleaseTxRing();
    } else if (n == 0 || errno == ECONNRESET) {
      return;
    } else if (errno != EINTR) {
      error_log("libpktfiluser: read error");
    }
  }
}

void* AcceptThread(void*) {
  const int listener = Listen();
  if (listener < 0) return nullptr;
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accept_fd = fd;
    info_log("libpktfiluser: Connected to consumer");
    __atomic_store_n(&consumer_connected, 1, __ATOMIC_RELEASE);
    ServeConsumer(fd);
    HandleConsumerDisconnect();
  }
}

void* ConnectThread(void*) {
  for (;;) {
    int fd;
    while ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) usleep(kRetryUs);
    info_log("libpktfiluser: Connecting to producer...");
    sockaddr_un a;
    if (!Address(&a)) {
      close(fd);
      return nullptr;
    }
    while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) usleep(kRetryUs);
    connect_fd = fd;
    __atomic_store_n(&producer_connected, 1, __ATOMIC_RELEASE);
    info_log("libpktfiluser: Connected to producer");
    for (;;) {
      if (!WaitForInput(fd)) continue;
      char buf[kConsumerRead];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    HandleProducerDisconnect();
  }
}

bool StartDetached(void* (*run)(void*)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const bool ok = pthread_create(&t, &attr, run, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

extern "C" {

int accept_fd = -1, connect_fd = -1;

void HandleConsumerDisconnect(void) {
  info_log("libpktfiluser: Consumer process disconnected");
  // Its connection counts as gone first, so no packet is forwarded to the
  // rings being emptied.
  __atomic_store_n(&consumer_connected, 0, __ATOMIC_RELEASE);
  ReleaseAllPackets();
  const int fd = accept_fd;
  accept_fd = -1;
  if (fd >= 0) close(fd);
}

void HandleProducerDisconnect(void) {
  info_log("libpktfiluser: Producer process disconnected");
  __atomic_store_n(&producer_connected, 0, __ATOMIC_RELEASE);
  const int fd = connect_fd;
  connect_fd = -1;
  if (fd >= 0) close(fd);
}

int RegisterProducer(PktfilUserPacketFn callback, void* object) {
  if (SetUpSharedMemory() != 0) {
    error_log("libpktfiluser: Failed to SetUpSharedMemory");
    return -1;
  }
  if (!StartDetached(AcceptThread)) {
    error_log("libpktfiluser: Failed to create SocketAcceptThread");
    return -1;
  }
  const int status = start_pelix_service_libpktfiluser(PKTFILUSER_AGENT, callback, object);
  // A segment outlives every process unless marked: once the service is
  // over it goes with the last process still attached (the accept thread
  // and a consumer keep using it until then).
  if (shm_id != -1) shmctl(shm_id, IPC_RMID, nullptr);
  return status;
}

int RegisterConsumer(void) {
  if (SetUpSharedMemory() != 0) {
    error_log("libpktfiluser: Failed to SetUpSharedMemory");
    return -1;
  }
  if (!StartDetached(ConnectThread)) {
    error_log("libpktfiluser: Failed to create SocketConnectThread");
    return -1;
  }
  return 0;
}

int InitPktfilUser(bool producer, PktfilUserPacketFn callback, PktfilUserLogFn logger, void* object) {
  if (logger == nullptr || (producer && callback == nullptr)) return -1;
  Log_PKFU = logger;
  is_producer = producer ? 1 : 0;
  return producer ? RegisterProducer(callback, object) : RegisterConsumer();
}

}  // extern "C"
