// Frames handed from a libpktfiluser producer to its consumer in another
// process and back, against a bare single-producer single-consumer ring
// between the same two processes in the same run, with and without the
// library's wake-up (the consumer's 4-byte write per returned descriptor).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/spread.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "mgmt/pktfiluser/bench/bare_ring.h"
#include "mgmt/pktfiluser/packet_access.h"
#include "pktfiluser/rings.h"

namespace {

using namespace std::chrono_literals;
using namespace pktfiluser::bench;
using ozn::testing::PrintSpread;
using ozn::testing::SpreadOf;

constexpr uint32_t kFrameLen = 64;
constexpr uint64_t kFrames = 200000;
constexpr int kRounds = 5;
constexpr auto kRoundLimit = 30s;
constexpr double kGoal = 0.8;  // of the bare ring's rate

void Quiet(uint32_t, const char*) {}
void NoDaemon(void*, PktfilUserPktNotice* n) { PktFree(n->packet, pktfiluser::kFreedDone); }

Pktfil_Status Create(PktfilFilter*, void**, PktfilDevice*) { return PKTFIL_OK; }
Pktfil_Status Destroy(void*) { return PKTFIL_OK; }
Pktfil_Status StateLength(void*, uint32_t* len) {
  *len = 0;
  return PKTFIL_OK;
}
Pktfil_Status Save(void*, void*, uint32_t* len) {
  *len = 0;
  return PKTFIL_OK;
}
Pktfil_Status Restore(void*, const void*, uint32_t) { return PKTFIL_OK; }
void Process(void*, Pktfil_Pkt* p, uint8_t, PktfilDevice*) { Pktfil_FreePkt(p); }
void FilterIoctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowPathIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void ConfigChanged(void*) {}
const Pktfil_Callbacks kCallbacks = {Create, Destroy, StateLength, Save, Restore,
                                     Process, FilterIoctl, SlowPathIoctl, ConfigChanged};

bool Expired(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > kRoundLimit;
}
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The producer's end of both paths, in this process.
class Producer {
 public:
  Producer(BareSegment* bare, PktfilDevice* heap) : bare_(bare), heap_(heap) {
    frame_.assign(kFrameLen, 0);
    for (uint32_t i = 0; i < kFrameLen; ++i) frame_[i] = uint8_t(i);
  }

  // Frames as the daemon forwards them, a packet of the library each, marked
  // to be dropped when they come back; negative seconds when not all came.
  double LibraryRound(uint64_t frames) {
    Store(bare_->control.mode, kLibrary);
    const uint64_t base = GetPktFreeCountCopy();
    auto back = [&] { return GetPktFreeCountCopy() - base; };
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < frames;) {
      if (sent - back() >= kWindow) {
        if (Expired(start)) return -1;
        __builtin_ia32_pause();
        continue;
      }
      Pktfil_Pkt* p = Pktfil_AllocPkt(kFrameLen, heap_);
      uint32_t avail = 0;
      void* bytes = p ? Pktfil_GetPktFragDirectRange(p, 0, kFrameLen, &avail) : nullptr;
      if (bytes == nullptr || avail < kFrameLen) return -1;
      std::memcpy(bytes, frame_.data(), kFrameLen);
      PktfilUserPktDesc d{};
      d.packet = p;
      d.action = PKTFILUSER_ACTION_DROP;
      d.userServices = pktfiluser::kPassOn;
      if (DoneWithPkt(&d) != 0) return -1;  // the window keeps slots free: none is refused
      ++sent;
    }
    while (back() < frames)
      if (Expired(start)) return -1;
    return Since(start);
  }

  // The bare ring, with or without the library's wake-up per return.
  double BareRound(uint64_t frames, Mode mode = kBare) {
    BareControl& c = bare_->control;
    Store(c.mode, mode);
    std::vector<uint32_t> free;
    for (uint32_t s = kSlots; s > 0; --s) free.push_back(s - 1);
    uint64_t sent = 0, back = 0;
    const auto start = std::chrono::steady_clock::now();
    while (back < frames) {
      for (uint32_t t = Load(c.returnedTail); t != Load(c.returnedHead); t = Next(t)) {
        free.push_back(bare_->returned[t].slot);
        Store(c.returnedTail, Next(t));
        ++back;
      }
      if (sent == frames || sent - back >= kWindow) {
        if (Expired(start)) return -1;
        __builtin_ia32_pause();
        continue;
      }
      const uint32_t slot = free.back();
      free.pop_back();
      std::memcpy(bare_->slots[slot], frame_.data(), kFrameLen);
      const uint32_t head = Load(c.postedHead);
      bare_->posted[head] = {slot, kFrameLen};
      Store(c.postedHead, Next(head));
      ++sent;
    }
    return Since(start);
  }

 private:
  BareSegment* bare_;
  PktfilDevice* heap_;
  std::vector<uint8_t> frame_;
};

std::vector<double> Mpps(const std::vector<double>& secs, uint64_t frames) {
  std::vector<double> v;
  for (double s : secs)
    if (s > 0) v.push_back(double(frames) / s / 1e6);
  return v;
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

// The bare ring's wake-up socket, listening in the run's directory.
int ListenWake(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = dir + "/" + kWakeSocket;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The producer's end of the wake-up: as the library's accept thread, it
// waits for integers and reads every one waiting; the bare round collects
// its descriptors itself.
void DrainWake(int fd) {
  int32_t v[256];
  while (recv(fd, v, sizeof v, 0) > 0) {
  }
}

}  // namespace

// Run without arguments; the consumer is this program again, in a child.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "consumer") return RunConsumer(argv[2], std::atoi(argv[3]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ozn::testing::TempDir dir("pktfiluser-bench");
  const std::string at = dir.path().string();
  setenv("HXK_ROOT", at.c_str(), 1);  // the service's channel finds no framework here
  std::snprintf(shared_mem_path, sizeof shared_mem_path, "%s/", at.c_str());
  std::snprintf(unixd_socket_path, sizeof unixd_socket_path, "%s/libpktfiluser", at.c_str());

  const int bareId = shmget(IPC_PRIVATE, sizeof(BareSegment), IPC_CREAT | 0600);
  if (bareId < 0) return Fail("no segment for the bare ring");
  auto* bare = static_cast<BareSegment*>(shmat(bareId, nullptr, 0));
  if (bare == reinterpret_cast<BareSegment*>(-1)) return Fail("bare ring not attached");
  std::memset(&bare->control, 0, sizeof bare->control);
  // The library's segment is made first, so the consumer attaches before
  // the producer's service marks it to go with its last user.
  const int libId = shmget(ftok(shared_mem_path, PKTFILUSER_PROJ_ID), CalculateSharedMemorySize(), IPC_CREAT | 0600);
  if (libId < 0) return Fail("no segment for the library");

  const int wakeListener = ListenWake(at);
  if (wakeListener < 0) return Fail("no wake-up socket for the bare ring");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ozn::testing::Subprocess consumer({self, "consumer", at, std::to_string(bareId)});
  if (!consumer.WaitForOutput("ready\n", 10s)) return Fail("the consumer did not attach");
  shmctl(bareId, IPC_RMID, nullptr);
  const int wake = accept4(wakeListener, nullptr, nullptr, SOCK_CLOEXEC);
  close(wakeListener);
  if (wake < 0) return Fail("the consumer's wake-up did not connect");
  // No framework answers: the service's channel gives up at once and the
  // entry returns, its accept thread serving the consumer.
  InitPktfilUser(true, NoDaemon, Quiet, nullptr);
  shmctl(libId, IPC_RMID, nullptr);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!__atomic_load_n(&consumer_connected, __ATOMIC_ACQUIRE))
    if (std::chrono::steady_clock::now() > until) return Fail("the consumer did not connect");
  if (Pktfil_Init("handoff-bench", &kCallbacks, 2) != PKTFIL_OK) return Fail("no packets to forward");
  PktfilDevice heap{};
  Pktfil_InitializeDevice(&heap, 1);  // no ring: packets on the heap, as the stream carries them

  Producer producer(bare, &heap);
  std::thread drain(DrainWake, wake);
  producer.LibraryRound(kWindow);  // paths warm
  producer.BareRound(kWindow);
  producer.BareRound(kWindow, kBareWake);
  std::vector<double> lib, plain, woken;
  for (int r = 0; r < kRounds; ++r) {
    lib.push_back(producer.LibraryRound(kFrames));
    plain.push_back(producer.BareRound(kFrames));
    woken.push_back(producer.BareRound(kFrames, kBareWake));
  }
  Store(bare->control.mode, kQuit);
  consumer.Wait(10s);
  drain.join();  // the consumer's end closed with it
  close(wake);
  std::printf("%llu frames of %u bytes a round, %d rounds, window %u\n", (unsigned long long)kFrames, kFrameLen,
              kRounds, kWindow);
  const auto a = Mpps(lib, kFrames), b = Mpps(plain, kFrames), w = Mpps(woken, kFrames);
  PrintSpread("libpktfiluser producer -> consumer", SpreadOf(a), "Mpps");
  PrintSpread("bare SPSC ring", SpreadOf(b), "Mpps");
  PrintSpread("bare ring + a write per return", SpreadOf(w), "Mpps");
  if (a.size() < lib.size() || b.size() < plain.size() || w.size() < woken.size())
    std::printf("  some rounds did not bring every frame back\n");
  if (!w.empty() && SpreadOf(w).median > 0)
    std::printf("ratio libpktfiluser / bare ring with the write (medians): %.2fx\n",
                SpreadOf(a).median / SpreadOf(w).median);
  if (!b.empty() && SpreadOf(b).median > 0) {
    const double ratio = SpreadOf(a).median / SpreadOf(b).median;
    std::printf("ratio libpktfiluser / bare ring (medians): %.2fx, goal %.1fx %s\n", ratio, kGoal,
                ratio >= kGoal ? "(met)" : "(MISSED)");
  }
  shmdt(bare);
  pthread_mutex_destroy(&heap.queueMutex);
  Pktfil_Cleanup();
  return a.size() == lib.size() && b.size() == plain.size() && w.size() == woken.size() ? 0 : 1;
}
