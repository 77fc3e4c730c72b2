// The consumer process: the library's consumer role on its segment, and the
// bare ring's consumer, each touching every frame's bytes before giving its
// descriptor back. It serves the path the mode word names.
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mgmt/pktfiluser/bench/bare_ring.h"
#include "pktfiluser/rings.h"

namespace pktfiluser::bench {
namespace {

void Quiet(uint32_t, const char*) {}

uint32_t Touch(const uint8_t* bytes, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

// One descriptor through the library: taken, read, given back.
bool LibraryStep(uint32_t* sum) {
  PktfilUserPktDesc d;
  if (GetPacket(&d) != 0) return false;
  *sum += Touch(reinterpret_cast<const uint8_t*>(d.base) + d.offset, d.length);
  DoneWithPkt(&d);
  return true;
}

bool BareStep(BareSegment* s, uint32_t* sum) {
  BareControl& c = s->control;
  const uint32_t tail = Load(c.postedTail);
  if (tail == Load(c.postedHead)) return false;
  const BareDesc d = s->posted[tail];
  *sum += Touch(s->slots[d.slot], d.length);
  Store(c.postedTail, Next(tail));
  // The returned ring has as many entries as the posted one: never full.
  const uint32_t head = Load(c.returnedHead);
  s->returned[head] = d;
  Store(c.returnedHead, Next(head));
  return true;
}

// The bare ring's wake-up socket, connected; -1 when there is none.
int ConnectWake(const char* dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, kWakeSocket) >= int(sizeof a.sun_path)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A bare step, then the integer the library's consumer writes for it.
bool BareWakeStep(BareSegment* s, int wake, uint32_t* sum) {
  if (!BareStep(s, sum)) return false;
  const int32_t one = 1;
  return write(wake, &one, sizeof one) == ssize_t(sizeof one);
}

}  // namespace

int RunConsumer(const char* dir, int bareId) {
  std::snprintf(shared_mem_path, sizeof shared_mem_path, "%s/", dir);
  std::snprintf(unixd_socket_path, sizeof unixd_socket_path, "%s/libpktfiluser", dir);
  auto* bare = static_cast<BareSegment*>(shmat(bareId, nullptr, 0));
  const int wake = ConnectWake(dir);
  if (bare == reinterpret_cast<BareSegment*>(-1) || wake < 0 || InitPktfilUser(false, nullptr, Quiet, nullptr) != 0) {
    std::printf("consumer could not attach\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  uint32_t sum = 0;
  for (;;) {
    const uint32_t mode = Load(bare->control.mode);
    if (mode == kQuit) break;
    if (mode == kLibrary) LibraryStep(&sum);
    else if (mode == kBare) BareStep(bare, &sum);
    else if (mode == kBareWake) BareWakeStep(bare, wake, &sum);
  }
  close(wake);
  std::printf("sum %u\n", sum);
  shmdt(bare);
  return 0;
}

}  // namespace pktfiluser::bench
