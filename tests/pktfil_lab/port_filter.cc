// pktfil_lab_filter: a user-space packet filter for the labs, hosted by
// libpktfil as agent "lab-filter" of the host at $HXK_ROOT. Every vNIC the
// host gives it a filter for passes its frames on, except TCP segments from
// or to --drop-port, which it drops. When the host goes it registers again
// as soon as it can. Its counts go to --status FILE as "name value" lines,
// replaced whole, for the lab to read while it runs.
//
//   pktfil_lab_filter --status FILE --drop-port PORT
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "pktfil/pktfil.h"

namespace {

constexpr char kAgent[] = "lab-filter";
constexpr uint32_t kApiVersion = 2;
constexpr uint32_t kDevRequestWord = 1;
constexpr int kSelectMs = 50;
constexpr useconds_t kRetryUs = 200000;
// Ethernet, a VLAN tag, the longest IPv4 header and the TCP ports.
constexpr uint32_t kHeaderRoom = 14 + 4 + 60 + 4;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint8_t kProtoTcp = 6;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct Counts {
  unsigned long registrations = 0, created = 0, destroyed = 0, seen = 0, passed = 0, dropped = 0;
} g_counts;
uint16_t g_dropPort = 0;

struct Hosted {
  PktfilFilter* filter;
};
// The library's clean-up forgets the filters without destroying them.
std::set<Hosted*> g_hosted;

Pktfil_Status Create(PktfilFilter* filter, void** priv, PktfilDevice*) {
  Hosted* h = new Hosted{filter};
  g_hosted.insert(h);
  *priv = h;
  ++g_counts.created;
  return PKTFIL_OK;
}

Pktfil_Status Destroy(void* priv) {
  g_hosted.erase(static_cast<Hosted*>(priv));
  delete static_cast<Hosted*>(priv);
  ++g_counts.destroyed;
  return PKTFIL_OK;
}

void CleanUp() {
  Pktfil_Cleanup();
  for (Hosted* h : g_hosted) delete h;
  g_hosted.clear();
}

// The frame's first bytes, across its fragments; how many there were.
uint32_t Head(Pktfil_Pkt* pkt, uint8_t* out, uint32_t room) {
  uint32_t have = 0;
  for (uint32_t i = 0; i < Pktfil_GetPktFragCount(pkt) && have < room; ++i) {
    void* at = nullptr;
    uint32_t len = 0;
    if (Pktfil_GetPktFragAddressAndLength(pkt, i, &at, &len) != PKTFIL_OK) break;
    const uint32_t n = std::min(len, room - have);
    std::memcpy(out + have, at, n);
    have += n;
  }
  return have;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool Dropped(Pktfil_Pkt* pkt) {
  uint8_t b[kHeaderRoom];
  const uint32_t n = Head(pkt, b, sizeof b);
  uint32_t ip = 14;
  if (n < ip) return false;
  uint16_t type = Be16(b + 12);
  if (type == kEtherVlan && n >= 18) {
    type = Be16(b + 16);
    ip = 18;
  }
  if (type != kEtherIpv4 || n < ip + 20 || b[ip + 9] != kProtoTcp) return false;
  const uint32_t tcp = ip + (b[ip] & 0xfu) * 4;
  if (n < tcp + 4) return false;
  return Be16(b + tcp) == g_dropPort || Be16(b + tcp + 2) == g_dropPort;
}

void Process(void* priv, Pktfil_Pkt* pkt, uint8_t code, PktfilDevice* device) {
  ++g_counts.seen;
  if (Dropped(pkt)) {
    ++g_counts.dropped;
    Pktfil_FreePkt(pkt);
    return;
  }
  // On in the direction it came.
  if (Pktfil_SendPkt(static_cast<Hosted*>(priv)->filter, pkt, code, device) == PKTFIL_OK) {
    ++g_counts.passed;
  } else {
    Pktfil_FreePkt(pkt);
  }
}

// The filter keeps no state to carry and takes no requests.
Pktfil_Status StateLength(void*, uint32_t* length) {
  *length = 0;
  return PKTFIL_OK;
}
Pktfil_Status SaveState(void*, void*, uint32_t* length) {
  *length = 0;
  return PKTFIL_OK;
}
Pktfil_Status RestoreState(void*, const void*, uint32_t) { return PKTFIL_OK; }
void FilterIoctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowPathIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void ConfigChanged(void*) {}

const Pktfil_Callbacks kCallbacks = {Create,  Destroy,     StateLength,   SaveState,    RestoreState,
                                     Process, FilterIoctl, SlowPathIoctl, ConfigChanged};

// What failed, told once until it changes.
void Failed(const char* what, Pktfil_Status st) {
  static std::string last;
  const std::string now = std::string(what) + " " + std::to_string(int(st));
  if (now == last) return;
  last = now;
  std::printf("%s failed with %d\n", what, int(st));
  std::fflush(stdout);
}

// Registered with the ring device, else over the stream alone.
PktfilDevice* Connect() {
  for (const bool ring : {true, false}) {
    if (ring) {
      unsetenv("PKTFILLIB_NOT_SHMDEV");
    } else {
      setenv("PKTFILLIB_NOT_SHMDEV", "1", 1);
    }
    if (const Pktfil_Status st = Pktfil_Init(kAgent, &kCallbacks, kApiVersion); st != PKTFIL_OK) {
      Failed("set-up", st);
      return nullptr;
    }
    const Pktfil_DevRequest asked{kDevRequestWord, 0};
    PktfilDevice* device = nullptr;
    const Pktfil_Status st = Pktfil_InitDev(&asked, &device);
    if (st == PKTFIL_OK) {
      ++g_counts.registrations;
      std::printf("registered %s\n", ring ? "with the ring" : "without the ring");
      std::fflush(stdout);
      return device;
    }
    Failed(ring ? "registration with the ring" : "registration", st);
    Pktfil_Cleanup();
  }
  return nullptr;
}

void WriteStatus(const std::string& path, const PktfilDevice* device) {
  const std::string next = path + ".next";
  FILE* f = std::fopen(next.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "registrations %lu\ncreated %lu\ndestroyed %lu\nseen %lu\npassed %lu\ndropped %lu\n",
               g_counts.registrations, g_counts.created, g_counts.destroyed, g_counts.seen, g_counts.passed,
               g_counts.dropped);
  std::fprintf(f, "connected %d\n", device != nullptr);
  if (device != nullptr) {
    const KerlanShmRing& r = device->ring;
    std::fprintf(f, "echoes %u\n", device->echoCounter);
    if (r.rxUserIdx != nullptr)
      std::fprintf(f, "rxUser %u\nrxKernel %u\ntxUser %u\ntxKernel %u\ncachedPages %u\noverlong %lu\n",
                   unsigned(*r.rxUserIdx), unsigned(*r.rxKernelIdx), unsigned(*r.txUserIdx),
                   unsigned(*r.txKernelIdx), r.cacheCount, static_cast<unsigned long>(r.overlongDropped));
  }
  std::fclose(f);
  std::rename(next.c_str(), path.c_str());
}

// One turn of the device's select loop; false once the channel is gone.
bool Turn(PktfilDevice* device) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int maxFd = Pktfil_AddReadyReadFdset(&r, -1, device);
  if (maxFd == -1) return false;
  maxFd = Pktfil_AddReadyWriteFdset(&w, maxFd, device);
  int wait = kSelectMs;
  Pktfil_GetTimeoutMS(kSelectMs, device, &wait);
  timeval tv{0, std::clamp(wait, 1, kSelectMs) * 1000};
  const int n = select(maxFd + 1, &r, &w, nullptr, &tv);
  if (n > 0) return Pktfil_ProcessSelectEvent(&r, &w, maxFd, n, device) != PKTFIL_DISCONNECTED;
  Pktfil_ProcessSelectEvent(nullptr, nullptr, maxFd, 0, device);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string status;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--status") {
      status = argv[i + 1];
    } else if (key == "--drop-port") {
      g_dropPort = uint16_t(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  if (status.empty() || g_dropPort == 0 || argc != 5) {
    std::fprintf(stderr, "usage: pktfil_lab_filter --status FILE --drop-port PORT\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  PktfilDevice* device = nullptr;
  while (!g_stop) {
    if (device == nullptr && (device = Connect()) == nullptr) {
      WriteStatus(status, nullptr);
      usleep(kRetryUs);
      continue;
    }
    if (!Turn(device)) {
      std::printf("lost the host\n");
      std::fflush(stdout);
      CleanUp();
      device = nullptr;
    }
    WriteStatus(status, device);
  }
  if (device != nullptr) CleanUp();
  return 0;
}
