// The two other processes of the bridge, for tests: a packet-filter service
// of our own on the host's gricom, and a user of the device. Each reads
// commands on stdin and writes one line per answer or event on stdout.
//
//   pktfil_peer service ROOT RESOURCE   (commands: close, quit)
//   pktfil_peer user                    (HXK_ROOT set; commands below)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "hxk/gricom_peer.h"
#include "hxkuser/hxku.h"
#include "pktfiluser.h"

using namespace ozn::pktfiluser;

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::cout << line << std::endl;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

class Service {
 public:
  Service(hxk::gricom::Peer& peer, uint32_t resource) : peer_(peer) {
    bool ok = peer_.DatagramCreate(HXK_GRICOM_CONTEXT_HYPERVISOR, resource,
                                   [this](const hxk_GricomDatagram* dg) { OnDatagram(dg); }, &dg_) == HXK_OK &&
              peer_.DoorbellCreate(HXK_GRICOM_CONTEXT_HYPERVISOR, [this] { OnRing(); }, &bell_) == HXK_OK;
    Say(ok ? "ready" : "failed");
  }

  void Send(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint64_t> buf((sizeof(hxk_GricomDatagram) + sizeof(MsgHeader) + body.size() + 7) / 8);
    auto* dg = reinterpret_cast<hxk_GricomDatagram*>(buf.data());
    auto* p = reinterpret_cast<uint8_t*>(dg + 1);
    dg->destination = client_;
    dg->source = hxk_GricomHandleToU64(dg_);
    dg->payloadSize = sizeof(MsgHeader) + body.size();
    MsgHeader h{cookie_, type, static_cast<uint32_t>(body.size())};
    std::memcpy(p, &h, sizeof h);
    if (!body.empty()) std::memcpy(p + sizeof h, body.data(), body.size());
    HXK_ReturnStatus st = peer_.Send(dg, sizeof *dg + dg->payloadSize);
    if (st != HXK_OK) Say("send failed " + Hex(st));
  }

 private:
  void OnDatagram(const hxk_GricomDatagram* dg) {
    const auto* p = reinterpret_cast<const uint8_t*>(dg + 1);
    if (dg->payloadSize < sizeof(MsgHeader)) return;
    MsgHeader h;
    std::memcpy(&h, p, sizeof h);
    client_ = dg->source;
    cookie_ = h.cookie;
    const uint8_t* body = p + sizeof h;
    if (h.type == kMsgSetup) {
      uint32_t mpn, size;
      uint64_t bell;
      std::memcpy(&mpn, body, 4);
      std::memcpy(&size, body + 8, 4);
      std::memcpy(&bell, body + 12, 8);
      clientBell_ = hxk_GricomHandleFromU64(bell);
      control_ = static_cast<uint8_t*>(peer_.Lookup(mpn));
      uint32_t magic = 0;
      if (control_) std::memcpy(&magic, control_ + kOffMagic, 4);
      if (control_) control_[100] = 0x77;  // for the user to see
      Say("setup size=" + std::to_string(size) + " magic=" + Hex(magic));
      std::vector<uint8_t> reply(12, 0);
      uint64_t own = hxk_GricomHandleToU64(bell_);
      std::memcpy(reply.data(), &own, 8);
      reply[8] = control_ != nullptr;
      Send(kMsgSetupReply, reply);
    } else if (h.type == kMsgGetPages) {
      uint32_t count;
      std::memcpy(&count, body, 4);
      std::vector<uint8_t> reply(4 + 2 * count);
      uint16_t n = static_cast<uint16_t>(count);
      std::memcpy(reply.data(), &n, 2);
      for (uint16_t i = 0; i < n; ++i) {
        uint16_t page = static_cast<uint16_t>(10 + i);
        std::memcpy(reply.data() + 4 + 2 * i, &page, 2);
      }
      Say("pages " + std::to_string(count));
      Send(kMsgGetPagesReply, reply);
    } else if (h.type == kMsgFreePage) {
      uint16_t index;
      std::memcpy(&index, body, 2);
      Say("free " + std::to_string(index));
    } else if (h.type == kMsgClose) {
      Say("close");
    }
  }

  // Transmissions were queued: hand the user a received packet and ring back.
  void OnRing() {
    Say("rung");
    if (control_ == nullptr) return;
    control_[kRxRingStart + 5] = kRxEntryHandedToUser;
    HXK_ReturnStatus st = peer_.Ring(clientBell_);
    Say(st == HXK_OK ? "rang back" : "ring back failed " + Hex(st));
  }

  hxk::gricom::Peer& peer_;
  hxk_GricomHandle dg_{}, bell_{}, clientBell_{};
  uint64_t client_ = 0, cookie_ = 0;
  uint8_t* control_ = nullptr;
};

int RunService(const std::string& root, uint32_t resource) {
  std::string error;
  auto peer = hxk::gricom::Peer::Connect(root, &error);
  if (!peer) {
    Say("failed " + error);
    return 1;
  }
  Service service(*peer, resource);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "close") {
      service.Send(kMsgServiceClose, {});
      Say("closed");
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}

// Mappings of the host's shared pages in this process.
int SharedMaps() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("hxk-shared-pages") != std::string::npos;
  return n;
}

uint32_t Ioctl(int fd, uint32_t cmd, void* arg) { return hxku_ioctl(fd, cmd, arg) == 0 ? 0u : hxku_last_status(); }

int RunUser() {
  int fd = -1;
  ShmAddrs areas{};
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto* ctl = reinterpret_cast<uint8_t*>(areas.control);
    if (cmd == "open") {
      fd = hxku_open("/dev/oznt-pktfilUser", 0);
      if (fd < 0 || Ioctl(fd, kCmdGetShmAddr, &areas) != 0) {
        Say("open failed " + Hex(hxku_last_status()));
        continue;
      }
      uint32_t magic;
      std::memcpy(&magic, reinterpret_cast<void*>(areas.control), 4);
      Say("open magic=" + Hex(magic) + " maps=" + std::to_string(SharedMaps()));
    } else if (cmd == "connect") {
      ConnectArgs a{0x1122334455667788ull, 0, 0};
      in >> a.resource;
      Say("connect " + Hex(Ioctl(fd, kCmdConnect, &a)));
    } else if (cmd == "peek") {
      unsigned off = 0;
      in >> off;
      Say("peek " + std::to_string(off) + " " + std::to_string(ctl[off]));
    } else if (cmd == "reserve") {
      struct {
        uint32_t count;
        uint16_t pages[16];
      } r{};
      in >> r.count;
      uint32_t st = Ioctl(fd, kCmdReservePages, &r);
      std::string out = "reserve " + Hex(st) + " " + std::to_string(r.count);
      for (uint32_t i = 0; st == 0 && i < r.count && i < 16; ++i) out += " " + std::to_string(r.pages[i]);
      Say(out);
    } else if (cmd == "tx") {
      uint32_t queued = 0;
      in >> queued;
      std::memcpy(ctl + kOffTxQueued, &queued, 4);
      Say("tx " + Hex(Ioctl(fd, kCmdConsumeTx, nullptr)));
    } else if (cmd == "poll") {
      uint32_t ev = 0;
      int rc = hxku_poll(fd, &ev);
      Say("poll " + std::to_string(rc) + " " + std::to_string(ev));
    } else if (cmd == "free") {
      uint64_t index = 0;
      in >> index;
      Say("free " + Hex(Ioctl(fd, kCmdFreePage, reinterpret_cast<void*>(index))));
    } else if (cmd == "close") {
      hxku_close(fd);
      fd = -1;
      areas = {};
      Say("closed maps=" + std::to_string(SharedMaps()));
    } else if (cmd == "quit") {
      break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "service") == 0)
    return RunService(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 2 && std::strcmp(argv[1], "user") == 0) return RunUser();
  std::fprintf(stderr, "usage: %s service ROOT RESOURCE | user\n", argv[0]);
  return 2;
}
