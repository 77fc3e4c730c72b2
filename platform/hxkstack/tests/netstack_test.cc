// Netstack instances and their sockets against real Linux peers: datagrams
// both ways on the default instance, a raw IPv4 socket that supplies its own
// header, and an instance in a namespace the test made, whose traffic a
// receiver started inside that namespace sees.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/udp.h"
#include "common/testing/wait.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using ozn::testing::Eventually;

// The port comes in host order and is stored in network order, so tests read it back with ntohs;
// inet_pton already writes the address in network order.
hxk_SockAddrIn Addr4(const char* ip, uint16_t port) {
  hxk_SockAddrIn a{};
  a.len = sizeof a;
  a.family = HXK_AF_INET;
  a.port = htons(port);
  inet_pton(AF_INET, ip, &a.addr);
  return a;
}

using Peer = ozn::testing::UdpReceiver;  // a Linux UDP socket of the test

// Each test gets a host of its own from HostFixture, which lets several tests add an instance
// named "mirror" while RefusalsGiveTheirStatus counts on finding none.
class NetstackTest : public hxk::testing::HostFixture {
 protected:
  // A UDP socket of the default instance on a free loopback port.
  hxk_Socket Bound(hxk_SockAddrIn* local) {
    // Stays null when the create fails. The EXPECTs in here record a failure without ending the
    // test, so callers check the result for null before using it.
    hxk_Socket s = nullptr;
    EXPECT_EQ(hxk_SocketCreate(HXK_AF_INET, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, &s), HXK_OK);
    *local = Addr4("127.0.0.1", ozn::testing::FreeUdpPort());
    if (s != nullptr) {
      EXPECT_EQ(hxk_SocketBind(s, local, sizeof *local), HXK_OK);
    }
    return s;
  }
};

TEST_F(NetstackTest, DatagramsBothWaysOnTheDefaultInstance) {
  Peer peer;
  hxk_SockAddrIn local{};
  hxk_Socket s = Bound(&local);
  ASSERT_NE(s, nullptr);

  char buf[64];
  // Starts at a value other than zero, so the check below proves that a receive without data
  // writes the count itself.
  uint32_t n = 7;
  hxk_SockAddrIn from{};
  EXPECT_EQ(hxk_SocketRecvFrom(s, 0, &from, buf, sizeof buf, &n), HXK_WOULD_BLOCK);
  EXPECT_EQ(n, 0u);

  hxk_SockAddrIn to = Addr4("127.0.0.1", peer.port());
  uint32_t sent = 0;
  ASSERT_EQ(hxk_SocketSendTo(s, 0, &to, "ping", 4, &sent), HXK_OK);
  EXPECT_EQ(sent, 4u);
  sockaddr_in src{};
  EXPECT_EQ(peer.Receive(20000, &src), "ping");
  // The peer must see the port that Bound chose, which shows that the send went out from the bound
  // socket and not from a port picked for it.
  EXPECT_EQ(ntohs(src.sin_port), ntohs(local.port));

  // The reply goes to the source address the peer recorded, so it reaches s only if that address
  // was right.
  ASSERT_EQ(::sendto(peer.fd(), "pong!", 5, 0, reinterpret_cast<sockaddr*>(&src), sizeof src), 5);
  src.sin_port = 0;
  // The receive reports HXK_WOULD_BLOCK instead of waiting, so it is repeated until the datagram
  // has arrived.
  ASSERT_TRUE(Eventually([&] { return hxk_SocketRecvFrom(s, 0, &from, buf, sizeof buf, &n) == HXK_OK; }));
  EXPECT_EQ(std::string(buf, n), "pong!");
  EXPECT_EQ(from.len, sizeof from);
  EXPECT_EQ(from.family, HXK_AF_INET);
  EXPECT_EQ(ntohs(from.port), peer.port());
  EXPECT_EQ(from.addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
}

// The callback comes once per arrival into an empty socket: unread data
// does not repeat it, a receive that finds the socket empty re-arms it,
// and data queued before the registration counts.
TEST_F(NetstackTest, DataReadyCallbackOncePerArrivalIntoAnEmptySocket) {
  Peer peer;
  hxk_SockAddrIn local{};
  hxk_Socket s = Bound(&local);
  ASSERT_NE(s, nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Already in network order from Addr4; another htons would swap it back.
  to.sin_port = local.port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const char* d) {
    return ::sendto(peer.fd(), d, std::strlen(d), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(std::strlen(d));
  };
  // Static because the callback is a plain function pointer, so its lambda can't capture a local.
  // It is set to zero by hand since it would keep its count if the test ran again in the same
  // process.
  static std::atomic<int> calls;
  calls = 0;
  // The callback writes here through its arg, so this must live for as long as s can still call
  // it.
  hxk_Socket seen = nullptr;
  // Sent before the registration, so the first call can only come from data that was already
  // queued.
  ASSERT_TRUE(send("early"));
  ASSERT_EQ(hxk_SocketRegisterRecvCallback(
                s,
                [](hxk_Socket sock, void* arg) {
                  *static_cast<hxk_Socket*>(arg) = sock;
                  // Counted after the handle is stored: once the test reads a count of 1 from the
                  // atomic, it may also read seen, although the callback runs on another thread.
                  calls.fetch_add(1);
                },
                &seen),
            HXK_OK);
  ASSERT_TRUE(Eventually([] { return calls.load() == 1; }));
  EXPECT_EQ(seen, s);
  ASSERT_TRUE(send("second"));
  // Gives an unwanted second call time to show up; checked at once, the count could be 1 merely
  // because the call was still on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1) << "data left unread called it again";

  char buf[64];
  uint32_t n = 0;
  hxk_SockAddrIn from{};
  // The loop below stops at the first receive that finds nothing, and that same receive arms the
  // callback for "third".
  std::vector<std::string> got;
  while (hxk_SocketRecvFrom(s, 0, &from, buf, sizeof buf, &n) == HXK_OK) got.emplace_back(buf, n);
  EXPECT_EQ(got, (std::vector<std::string>{"early", "second"}));
  ASSERT_TRUE(send("third"));
  ASSERT_TRUE(Eventually([] { return calls.load() == 2; }));
  // Closed with data waiting and the callback armed again.
  ASSERT_EQ(hxk_SocketRecvFrom(s, 0, &from, buf, sizeof buf, &n), HXK_OK);
  // The receive before this one took "third"; this one finds the socket empty and so arms the
  // callback again.
  EXPECT_EQ(hxk_SocketRecvFrom(s, 0, &from, buf, sizeof buf, &n), HXK_WOULD_BLOCK);
  ASSERT_TRUE(send("fourth"));
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
  // The close races with the callback for "fourth": the count is 2 if the close wins and 3 if the
  // callback does, so only the upper bound can be checked.
  EXPECT_LE(calls.load(), 3);
}

TEST_F(NetstackTest, RefusalsGiveTheirStatus) {
  hxk_Socket s = nullptr;
  EXPECT_EQ(hxk_SocketCreate(5, HXK_SOCK_DGRAM, 0, &s), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_SocketCreate(HXK_AF_INET, 9, 0, &s), HXK_NOT_SUPPORTED);
  ASSERT_EQ(hxk_SocketCreate(HXK_AF_INET6, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, &s), HXK_OK);
  int one = 1;
  // An option number that is not known gives HXK_NOT_SUPPORTED, while the next line names a known
  // option but passes 2 bytes where an int is needed, which is HXK_BAD_PARAM.
  EXPECT_EQ(hxk_SocketSetSockOpt(s, HXK_IPPROTO_IP, 99, &one, sizeof one), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxk_SocketSetSockOpt(s, HXK_SOL_SOCKET, HXK_SO_SNDBUF, &one, 2), HXK_BAD_PARAM);
  hxk_SockAddrIn v4 = Addr4("127.0.0.1", 9);
  uint32_t sent = 0;
  // The socket was made for IPv6, so the family of the destination is what gets refused here.
  EXPECT_EQ(hxk_SocketSendTo(s, 0, &v4, "x", 1, &sent), HXK_ADDRFAM_UNSUPP);
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);

  hxk_TcpipInstance inst = nullptr;
  EXPECT_EQ(hxk_TcpipInstanceLookupByName("mirror", &inst), HXK_NOT_FOUND);
  std::string why;
  EXPECT_EQ(hxk::stack::AddNetstack(host(), "mirror", "/nonexistent/ns", &why), HXK_BAD_PARAM);
  // The reason has to name the path, so that whoever set up the instance can tell which namespace
  // could not be used.
  EXPECT_NE(why.find("/nonexistent/ns"), std::string::npos) << why;
}

TEST_F(NetstackTest, AnInstanceInUseIsNeitherRepointedNorRemoved) {
  ASSERT_EQ(hxk::stack::AddNetstack(host(), "mirror", ""), HXK_OK);
  hxk_TcpipInstance inst = nullptr;
  ASSERT_EQ(hxk_TcpipInstanceLookupByName("mirror", &inst), HXK_OK);
  hxk_Socket s = nullptr;
  ASSERT_EQ(hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, inst, &s), HXK_OK);
  // Gives back the reference the lookup took. From here on the socket alone keeps the instance
  // busy, so the HXK_BUSY results below are down to it.
  hxk_TcpipInstanceRelease(inst);
  // The socket still holds the instance.
  EXPECT_EQ(hxk::stack::AddNetstack(host(), "mirror", ""), HXK_BUSY);
  EXPECT_EQ(hxk::stack::RemoveNetstack(host(), "mirror"), HXK_BUSY);
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
  // The same call that was refused above succeeds once the socket is closed.
  EXPECT_EQ(hxk::stack::RemoveNetstack(host(), "mirror"), HXK_OK);
  EXPECT_EQ(hxk_TcpipInstanceLookupByName("mirror", &inst), HXK_NOT_FOUND);
  // The default instance stays, back on the host's own namespace.
  EXPECT_EQ(hxk::stack::RemoveNetstack(host(), HXK_DEFAULT_NETSTACK), HXK_OK);
  // For the default instance a successful remove does not take the name away: the lookup still
  // finds it, unlike "mirror" above.
  ASSERT_EQ(hxk_TcpipInstanceLookupByName(HXK_DEFAULT_NETSTACK, &inst), HXK_OK);
  hxk_TcpipInstanceRelease(inst);
}

// An IPv4 header with the total length in host order, as the kernel's raw
// sockets take it, and a UDP header without checksum.
std::vector<uint8_t> RawUdp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const std::string& body) {
  // 20 bytes of IPv4 header and 8 of UDP, so "raw body" makes a packet of 36 bytes. The fields not
  // set below stay zero, among them both checksums.
  std::vector<uint8_t> p(28 + body.size(), 0);
  uint16_t total = static_cast<uint16_t>(p.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  std::memcpy(&p[2], &total, 2);
  p[8] = 255;
  p[9] = 17;
  // Both addresses are passed in network order and copied as they are; the ports come in host
  // order and are converted below.
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  uint16_t v = htons(sport);
  std::memcpy(&p[20], &v, 2);
  v = htons(dport);
  std::memcpy(&p[22], &v, 2);
  // The UDP length counts its own header: 16 for the 8 bytes of "raw body".
  v = htons(static_cast<uint16_t>(8 + body.size()));
  std::memcpy(&p[24], &v, 2);
  std::memcpy(&p[28], body.data(), body.size());
  return p;
}

TEST_F(NetstackTest, RawSocketSendsTheHeaderItWasGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  Peer peer;
  hxk_Socket s = nullptr;
  ASSERT_EQ(hxk_SocketCreate(HXK_AF_INET, HXK_SOCK_RAW, HXK_IPPROTO_UDP, &s), HXK_OK);
  int one = 1;
  // Without this option the kernel would put an IPv4 header of its own in front, and the one built
  // here would be taken for the UDP header.
  ASSERT_EQ(hxk_SocketSetSockOpt(s, HXK_IPPROTO_IP, HXK_IP_HDRINCL, &one, sizeof one), HXK_OK);
  uint32_t lo = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> pkt = RawUdp(lo, lo, 12055, peer.port(), "raw body");
  hxk_SockAddrIn to = Addr4("127.0.0.1", peer.port());
  uint32_t sent = 0;
  ASSERT_EQ(hxk_SocketSendTo(s, 0, &to, pkt.data(), static_cast<uint32_t>(pkt.size()), &sent), HXK_OK);
  EXPECT_EQ(sent, pkt.size());
  sockaddr_in src{};
  EXPECT_EQ(peer.Receive(20000, &src), "raw body");
  // The port 12055 is bound by no socket here and stands only in the packet built above, so seeing
  // it shows that the given header was used.
  EXPECT_EQ(ntohs(src.sin_port), 12055);
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
}

TEST_F(NetstackTest, AnInstanceInANamespaceSendsFromInsideIt) {
  std::string why;
  auto ns = ozn::testing::NetNamespace::Create("stack", &why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_EQ(hxk::stack::AddNetstack(host(), "mirror", ns->name(), &why), HXK_OK) << why;
  uint16_t port = ozn::testing::FreeUdpPort();
  // A receiver of its own inside the namespace: prints the first datagram.
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('127.0.0.1'," + std::to_string(port) + "))\n"
      "print('ready',flush=True)\n"
      "s.settimeout(20)\n"
      "d,a=s.recvfrom(100)\n"
      "print('got',d.decode(),flush=True)\n";
  ozn::testing::Subprocess rx(ns->Exec({"python3", "-c", script}));
  // The script prints "ready" after its bind. Sending earlier could lose the datagram, since UDP
  // does not keep it for a port that is not open yet.
  ASSERT_TRUE(rx.WaitForOutput("ready", std::chrono::seconds(20))) << rx.err();

  hxk_TcpipInstance inst = nullptr;
  ASSERT_EQ(hxk_TcpipInstanceLookupByName("mirror", &inst), HXK_OK);
  hxk_Socket s = nullptr;
  ASSERT_EQ(hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_DGRAM, HXK_IPPROTO_UDP, inst, &s), HXK_OK);
  hxk_TcpipInstanceRelease(inst);
  hxk_SockAddrIn to = Addr4("127.0.0.1", port);
  uint32_t sent = 0;
  ASSERT_EQ(hxk_SocketSendTo(s, 0, &to, "inside", 6, &sent), HXK_OK);
  // The script prints this line only after a datagram came in, and the line carries its text. If
  // none comes, its own timeout ends it with an error that is shown here.
  EXPECT_TRUE(rx.WaitForOutput("got inside", std::chrono::seconds(20))) << rx.out() << rx.err();
  EXPECT_EQ(hxk_SocketClose(s), HXK_OK);
}

}  // namespace
