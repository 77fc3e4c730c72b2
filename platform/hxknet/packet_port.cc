// The AF_PACKET back end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace hxk::net {
namespace {

// Ties a port to a Linux network interface through a raw packet socket. Open prepares the socket,
// in another network namespace if one is named, plus an eventfd for stopping. Attach starts a
// reader thread that gathers received frames into batches for hxk_PortInput, while Write sends the
// port's outgoing frames on the caller's own thread. Detach and destruction both go through Stop,
// which wakes the reader by the eventfd and joins it.
constexpr uint32_t kBatch = 64;
constexpr size_t kMaxFrame = 65536;
// The socket's queues: the default receive buffer holds about 90 full
// frames, a few milliseconds of a busy link, and a reader thread that is
// late by more loses the rest.
constexpr int kSocketBuffer = 8 << 20;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket, made and bound on a thread that entered the namespace: a
// socket keeps the namespace it was made in, the process stays where it is.
int OpenSocket(const std::string& ifname, const std::string& netns, std::string* error) {
  // Stays -1 on every early return, which Open takes as failure; it is set only once the socket is
  // bound.
  int fd = -1;
  auto open = [&] {
    if (!netns.empty()) {
      int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) {
        *error = Errno("network namespace " + netns);
        return;
      }
      // Moves only the calling thread, and must precede the lookup and the socket: interface
      // indexes belong to a namespace.
      int rc = ::setns(ns, CLONE_NEWNET);
      ::close(ns);
      if (rc != 0) {
        *error = Errno("entering network namespace " + netns);
        return;
      }
    }
    unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0) {
      *error = Errno("interface " + ifname);
      return;
    }
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) {
      *error = Errno("packet socket");
      return;
    }
    int on = 1;
    packet_mreq mr{};
    mr.mr_ifindex = static_cast<int>(index);
    mr.mr_type = PACKET_MR_PROMISC;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(index);
    // The kernel takes the VLAN tag out of the frame data, so Read needs the auxiliary data to
    // restore it. The promiscuous membership admits frames for other MAC addresses and ends with
    // the socket.
    if (::setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
        ::setsockopt(s, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      *error = Errno("packet socket on " + ifname);
      ::close(s);
      return;
    }
    // Older kernels lack it; the reader also skips outgoing frames itself.
    ::setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    // Past the system's limit where allowed, else up to it.
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
      if (::setsockopt(s, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        ::setsockopt(s, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    fd = s;
  };
  if (netns.empty()) {
    open();
  } else {
    std::thread t(open);
    t.join();
  }
  return fd;
}

}  // namespace

std::shared_ptr<PacketPort> PacketPort::Open(const std::string& ifname, const std::string& netns,
                                             std::string* error) {
  std::string why;
  int fd = OpenSocket(ifname, netns, &why);
  if (fd < 0) {
    if (error) *error = why;
    return nullptr;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    if (error) *error = Errno("eventfd");
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<PacketPort>(new PacketPort(fd, stop));
}

PacketPort::~PacketPort() {
  // The reader must be joined before the descriptors close, since it polls both.
  Stop();
  ::close(fd_);
  ::close(stopFd_);
}

void PacketPort::Write(hxk_PortID, hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    std::vector<uint8_t> frame = PacketBytes(p);
    hxk_PktRelease(p);
    // A full send buffer counts as an error instead of blocking the caller; the frame is dropped,
    // not retried.
    if (::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT) == static_cast<ssize_t>(frame.size()))
      tx_++;
    else
      txErrors_++;
  }
}

void PacketPort::Attach(hxk_PortID port) {
  std::lock_guard<std::mutex> g(mu_);
  if (reader_.joinable()) return;  // serves one port
  // The current host is read here, on the attaching thread, because the new thread has to enter
  // that host's scope itself.
  reader_ = std::thread(&PacketPort::Read, this, static_cast<void*>(hxk::Host::Current()), port);
}

void PacketPort::Detach(hxk_PortID) { Stop(); }

void PacketPort::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  if (!reader_.joinable()) return;
  uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) != sizeof one) return;
  reader_.join();
  uint64_t drain;
  // Resets the eventfd to zero; otherwise a reader started by a later Attach would end at its
  // first poll.
  if (::read(stopFd_, &drain, sizeof drain) < 0) return;
}

PacketPort::Counters PacketPort::counters() const { return {rx_.load(), tx_.load(), txErrors_.load()}; }

void PacketPort::Read(void* hostPtr, hxk_PortID port) {
  std::optional<hxk::Host::Scope> scope;
  if (hostPtr != nullptr) scope.emplace(*static_cast<hxk::Host*>(hostPtr));
  std::vector<uint8_t> buf(kMaxFrame + 4);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    hxk_PktList list;
    hxk_PktListInit(&list);
    // A batch ends at 64 frames or when nothing is waiting, so a busy link cannot keep the loop
    // from delivering frames and polling the stop descriptor.
    for (uint32_t n = 0; n < kBatch; ++n) {
      sockaddr_ll from{};
      // Four bytes of room after the MAC addresses for a tag put back.
      iovec iov{buf.data() + 4, kMaxFrame};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_TRUNC returns the frame's real length even beyond the buffer, so the next check can
      // skip an oversized frame rather than pass it on cut short.
      ssize_t len = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (len < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING || len < ETH_HLEN || static_cast<size_t>(len) > kMaxFrame) continue;
      uint8_t* frame = buf.data() + 4;
      size_t size = static_cast<size_t>(len);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        // A valid tag may have a TCI of zero, so the status bit counts as well as the value.
        if (!(aux.tp_status & TP_STATUS_VLAN_VALID) && aux.tp_vlan_tci == 0) continue;
        uint16_t tpid = htons((aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q);
        uint16_t tci = htons(aux.tp_vlan_tci);
        // Only the MAC addresses move. For a 60-byte frame at offset 4, they go to offsets 0 to
        // 11, the tag fills 12 to 15, and the EtherType already stands at 16, giving 64 bytes. The
        // two ranges overlap, hence memmove.
        std::memmove(buf.data(), frame, 12);
        frame = buf.data();
        std::memcpy(frame + 12, &tpid, 2);
        std::memcpy(frame + 14, &tci, 2);
        size += 4;
      }
      hxk_PktListAppendPkt(&list, PacketFromBytes({frame, size}));
      rx_++;
    }
    if (hxk_PktListGetCount(&list) != 0) hxk_PortInput(port, &list);
    hxk_PktListReleaseAllPkts(&list);
  }
}

}  // namespace hxk::net
