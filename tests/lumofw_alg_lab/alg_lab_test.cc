// The application gateways on real peers across the firewall. vm1 (the
// client, IPv4 and IPv6) and a server namespace sit behind taps on one
// switch; vm1's port is filtered with "pass the control ports keep state,
// pass what a gateway announced for them, drop the rest", loaded as engine
// rules through the device.  FTP (curl and lftp, passive and active),
// TFTP and an RPC program found through rpcbind work with their gateways'
// bindings in place and fail once they are removed; the library lists what
// the gateways announced.
// Needs root, /dev/net/tun and the Debian packages (Debian's python3) python3-pyftpdlib, curl,
// lftp, tftpd-hpa, tftp-hpa, rpcbind; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "alg_lab_support.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumo_pf/pf_ioctl_alg.h"
#include "lumofw/alg_api.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "platform/hxktest/host_fixture.h"
#include "platform/hxktest/tap_switch.h"

namespace {

using namespace std::chrono_literals;
using namespace LumoFirewall;
using ozn::testing::Eventually;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

// The library's port and the engine's commands both name the filter by these strings. kFilter
// contains kAgent's text, so the two change together.
constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kFilter = "vm1.eth0.talvor-sfw";
// Wire gives the taps these same addresses with their prefix lengths, so a change here has to be
// made there too.
constexpr const char* kVm1 = "10.58.0.1";
constexpr const char* kServer = "10.58.0.2";
constexpr const char* kVm1v6 = "fd58::1";
constexpr const char* kServerV6 = "fd58::2";
// Compared whole with what a client prints or saves, so it carries no newline.
constexpr const char* kFileText = "through the gateway";
constexpr uint32_t kRpcProgram = 300001;
// No rule names this port, so vm1 reaches it only after the SunRPC gateway has announced it.
constexpr uint16_t kRpcPort = 7777;

// A program that answers the null procedure over TCP and registers itself
// with the local rpcbind.
constexpr const char* kRpcServer = R"(import socket, struct, sys
addr, port, prog = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); srv.bind((addr, port)); srv.listen(4)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
u.sendto(struct.pack('>10I4I', 1, 0, 2, 100000, 2, 1, 0, 0, 0, 0, prog, 1, 6, port), ('127.0.0.1', 111))
print('registered', struct.unpack('>7I', u.recv(100)[:28])[6], flush=True)
while True:
    c, _ = srv.accept()
    data = c.recv(4096)
    if len(data) >= 8:
        xid = data[4:8]
        body = xid + struct.pack('>5I', 1, 0, 0, 0, 0)
        c.sendall(struct.pack('>I', 0x80000000 | len(body)) + body)
    c.close()
)";

// Peers of the two services no package serves: a TNS listener that
// redirects to another port and a DCE RPC endpoint mapper that maps to a
// TCP endpoint, each with the port it names; "ask" connects through the
// control port, then to the port named, and prints what that port sent.
constexpr const char* kPeers = R"(import socket, struct, sys, threading

def le(v, n): return v.to_bytes(n, 'little')
def uuid(a, b, c, d): return le(a, 4) + le(b, 2) + le(c, 2) + bytes(d) + le(1, 4)
EPM = uuid(0xE1AF8308, 0x5D1F, 0x11C9, [0x91, 0xA4, 0x08, 0x00, 0x2B, 0x14, 0xA0, 0xFA])
NDR = uuid(0x8A885D04, 0x1CEB, 0x11C9, [0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60])

def dce(kind, call_id, body):
    return bytes([5, 0, kind, 3, 0x10, 0, 0, 0]) + le(16 + len(body), 2) + le(0, 2) + le(call_id, 4) + body

def read_pdu(c):
    head = b''
    while len(head) < 16:
        more = c.recv(16 - len(head))
        if not more: return None
        head += more
    n = int.from_bytes(head[8:10], 'little')
    body = b''
    while len(head) + len(body) < n:
        more = c.recv(n - 16 - len(body))
        if not more: return None
        body += more
    return head + body

def tower(port):
    floors = b''.join(le(1, 2) + bytes([i]) + le(2, 2) + le(0, 2) for i in (0x0D, 0x0D, 0x0B))
    return le(4, 2) + floors + le(1, 2) + bytes([7]) + le(2, 2) + port.to_bytes(2, 'big')

def map_stub(t):
    s = bytes(20) + le(1, 4) + le(1, 4) + le(0, 4) + le(1, 4) + le(3, 4) + le(len(t), 4) + le(len(t), 4) + t
    return s + bytes(-len(s) % 4) + le(0, 4)

def tns(kind, word, text):
    return struct.pack('>HHBBHH', 10 + len(text), 0, kind, 0, 0, word) + text

def serve_data(addr, port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((addr, port)); s.listen(4)
    while True:
        c, _ = s.accept(); c.sendall(b'served'); c.close()

def serve(kind, addr):
    ctl, data = (1521, 1530) if kind == 'tns' else (135, 49154)
    threading.Thread(target=serve_data, args=(addr, data), daemon=True).start()
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((addr, ctl)); s.listen(4)
    print('listening', flush=True)
    while True:
        c, _ = s.accept()
        if kind == 'tns':
            c.recv(4096)
            text = ('(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=%s)(PORT=%d)))' % (addr, data)).encode()
            c.sendall(tns(5, len(text), text))
        else:
            while True:
                pdu = read_pdu(c)
                if pdu is None: break
                call_id = int.from_bytes(pdu[12:16], 'little')
                if pdu[2] == 11:
                    c.sendall(dce(12, call_id, le(5840, 2) * 2 + le(0, 4) + le(4, 2) + b'135\0\0\0' + le(1, 4) + le(0, 4) + NDR))
                elif pdu[2] == 0:
                    c.sendall(dce(2, call_id, le(0, 4) + le(0, 4) + map_stub(tower(data))))
        c.close()

def ask(kind, addr):
    c = socket.create_connection((addr, 1521 if kind == 'tns' else 135), timeout=5)
    if kind == 'tns':
        c.sendall(tns(1, 0, b'(CONNECT_DATA=(SERVICE_NAME=lab))'))
        text = c.recv(4096)[10:].decode()
        port = int(text.split('(PORT=')[1].split(')')[0])
    else:
        c.sendall(dce(11, 1, le(5840, 2) * 2 + le(0, 4) + le(1, 4) + le(0, 2) + le(1, 2) + EPM + NDR))
        read_pdu(c)
        c.sendall(dce(0, 2, le(16, 4) + le(0, 2) + le(3, 2) + bytes(16)))
        resp = read_pdu(c)
        port = int.from_bytes(resp[-8:-6], 'big')
    c.close()
    d = socket.create_connection((addr, port), timeout=3)
    print(d.recv(100).decode(), port, flush=True)

(serve if sys.argv[1] == 'serve' else ask)(sys.argv[2], sys.argv[3])
)";

// Each test starts its servers in server_, removes one gateway's bindings and expects the client
// in vm1_ to fail, then puts them back and expects it to succeed. The failing half shows that the
// rules alone don't let the data connection through.
class AlgLabTest : public hxk::testing::HostFixture {
 protected:
  // The peers are real processes with real timeouts, so the host's clock can't wait for the test
  // to move it.
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }

  void SetUp() override {
    // These checks come before the host is started. A skip returns from SetUp at once, and as
    // gtest still runs TearDown, host_up_ is what tells it that there is nothing to undo.
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
    for (const char* p : {"curl", "lftp", "in.tftpd", "tftp", "rpcbind", "rpcinfo", "ethtool", "ss"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    // Asked of /usr/bin/python3 by its full path because the FTP test runs that interpreter, and
    // another python3 on the PATH could have other packages.
    if (!RunProcess({"/usr/bin/python3", "-c", "import pyftpdlib"}).ok()) GTEST_SKIP() << "pyftpdlib not found";
    std::string why;
    vm1_ = NetNamespace::Create("algc", &why);
    // The second namespace is tried only once the first exists, so testing server_ alone covers
    // both and why holds the reason of the one that failed.
    if (vm1_) server_ = NetNamespace::Create("algs", &why);
    if (!server_) GTEST_SKIP() << why;
    HostFixture::SetUp();
    // Set before the steps that can still fail, so that a failed assertion below is followed by a
    // full TearDown.
    host_up_ = true;
    Load("ozn-lumo");
    // An ASSERT inside Wire returns only from Wire. The wrapper makes SetUp stop as well, before
    // it sends rules to a filter that isn't there.
    ASSERT_NO_FATAL_FAILURE(Wire());
    // Raw engine commands go through this descriptor, while the library gets a channel of its own
    // to the same device below.
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    // The library finds the filter by this port, which has to name the same one as Engine does for
    // both to see the same announcements.
    std::strcpy(port_.identifier, kFilter);
    std::strcpy(port_.agent, kAgent);
    marrow_port_set(&port_, MARROW_PORT_FILTER, 0);
    // The rules are committed through Engine. The lambda takes the two arguments the helper passes
    // and leaves len at its default of 0.
    ASSERT_EQ(lumo::testing::CommitRulesVia([this](uint32_t c, void* a) { return Engine(c, a); }, nullptr,
                                             lumo::testing::AlgLabRules()),
              0);
  }

  // Undoes SetUp from the users down to what they use: library handle and descriptor first, then
  // the switch, the host, and last the namespaces that the taps' ends were wired into.
  void TearDown() override {
    if (!host_up_) return;
    handle_.reset();
    // Still -1 when SetUp stopped before the device was opened.
    if (fd_ >= 0) hxku_close(fd_);
    {
      // Switch::Get takes no host, so the scope makes this fixture's host the current one. It ends
      // before the host itself is torn down.
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
    server_.reset();
    vm1_.reset();
  }

  void Wire() {
    std::string why;
    hxk::Host::Scope scope(host());
    hxk::testing::TapEnd vm1{vm1_.get(), "vm1", {2, 0x58, 0, 0, 0, 1}, {"10.58.0.1/24", "fd58::1/64"}};
    hxk::testing::TapEnd server{server_.get(), "srv", {2, 0x58, 0, 0, 0, 2}, {"10.58.0.2/24", "fd58::2/64"}};
    ASSERT_TRUE(hxk::testing::WireTapSwitch(vm1, server, "42 1a 00 00 00 00 00 58-00 00 00 00 00 00 00 01", 1, kAgent,
                                            &taps_, &why))
        << why;
  }

  // Sends one command to vm1's filter. Callers take 0 as success, and those that pass a buffer of
  // entries give its length too.
  int Engine(uint32_t cmd, void* addr, size_t len = 0) {
    return int(lumo::testing::LumoEngineCommand(fd_, kFilter, cmd, addr, len));
  }

  // Every binding of one gateway goes: its connections are no longer read.
  // The entries removed, for GatewayOn.
  std::vector<uint8_t> GatewayOff(uint32_t alg) {
    // The buffer is an 8-byte header, whose first 4 bytes are a count, followed by 72-byte
    // entries. With room for 32 entries that makes 8 + 32 * 72 = 2312 bytes.
    constexpr size_t kEntry = 72, kRoom = 32;
    std::vector<uint8_t> buf(8 + kRoom * kEntry, 0);
    // The count goes both ways: going in it says how many entries fit, coming back it says how
    // many were filled.
    const uint32_t room = kRoom;
    std::memcpy(buf.data(), &room, 4);
    EXPECT_EQ(Engine(lumo::DIOCGETALGS, buf.data(), buf.size()), 0);
    uint32_t n;
    std::memcpy(&n, buf.data(), 4);
    // Starts as an empty header. The matching entries are appended behind it, and their count is
    // written in after the loop, when it is known.
    std::vector<uint8_t> del(8, 0);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = buf.data() + 8 + i * kEntry;
      uint32_t type;
      // The gateway's number sits at byte 56 of an entry. The tests use 1 for FTP, 2 for TNS, 3
      // for SunRPC, 4 for DCE RPC and 5 for TFTP.
      std::memcpy(&type, e + 56, 4);
      if (type != alg) continue;
      del.insert(del.end(), e, e + kEntry);
      ++count;
    }
    // Had no entry matched, nothing would be switched off and the caller's check without the
    // gateway would prove nothing.
    EXPECT_GT(count, 0u);
    // Two matching entries, for example, give a count of 2 and a request of 8 + 2 * 72 = 152
    // bytes.
    std::memcpy(del.data(), &count, 4);
    EXPECT_EQ(Engine(lumo::DIOCDELALGS, del.data(), del.size()), 0);
    return del;
  }
  // Takes what GatewayOff returned, as adding uses the same header and entries as deleting. The
  // vector is passed by value because Engine wants a writable pointer.
  void GatewayOn(std::vector<uint8_t> entries) {
    ASSERT_EQ(Engine(lumo::DIOCADDALGS, entries.data(), entries.size()), 0);
  }

  // `at`: a port, or an address and port as ss writes them.
  bool Listening(NetNamespace& ns, const char* flags, uint16_t port, const std::string& at = "") {
    // Polls ss until it prints a socket. The flags must include -H, since the header line would
    // otherwise count as output and make the answer true at once. With `at` given, port isn't
    // used.
    return Eventually(
        [&] {
          ProcessResult r = RunProcess(at.empty() ? ns.Exec({"ss", flags, "sport", "= :" + std::to_string(port)})
                                                  : ns.Exec({"ss", flags, "src", at}));
          return r.ok() && !r.out.empty();
        },
        20s, 20ms);
  }

  // Runs in dir_, so relative file names such as the TFTP client's got.txt land there. The default
  // of 20 seconds is longer than curl's own limit of 8, which lets curl end by itself and report
  // its error.
  ProcessResult InVm1(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) {
    return RunProcess(vm1_->Exec(argv), {.cwd = dir_.path(), .timeout = timeout});
  }

  // The gateways' expected ports as the library lists them.
  std::vector<FWAlgPort_> LibraryAlgPorts() {
    // Asks twice: the first call tells the number of entries and the size of one, the second
    // fetches them into a buffer of count * size bytes. With a count of 0 the fetch is left out
    // and the list is empty.
    uint32_t size = 0, count = 0;
    EXPECT_EQ(FW_GetAlgPortCount(handle_.get(), &port_, nullptr, &size, &count), FW_STATUS_OK);
    std::vector<FWAlgPort_> ports(count);
    if (count && FW_GetAlgPorts(handle_.get(), &port_, nullptr, count * size, &count, ports.data()) != FW_STATUS_OK) {
      ADD_FAILURE() << "fetch";
      return {};
    }
    // The fetch writes count again, so the list is cut to what it returned; an entry may have
    // expired since the first call.
    ports.resize(count);
    return ports;
  }

  std::unique_ptr<NetNamespace> vm1_, server_;
  // True from the moment HostFixture::SetUp has run; TearDown does nothing without it.
  bool host_up_ = false;
  hxk::testing::TapSwitch taps_;
  int fd_ = -1;
  std::unique_ptr<CLumoFWLibHandle> handle_;
  marrow_port_ port_{};
  // Namespaces here separate the network, not the files, so servers and clients both work with
  // this folder by the same path.
  ozn::testing::TempDir dir_{"lumofw-alg-lab"};
};

// curl and lftp in every mode, IPv4 and IPv6, then nothing once the FTP
// bindings are gone.
TEST_F(AlgLabTest, FtpThroughItsGateway) {
  ozn::testing::WriteFile(dir_.file("hello.txt"), kFileText);
  std::vector<std::unique_ptr<Subprocess>> servers;
  // One server per address. The passive ports 50000-50050 appear in no rule, so a passive transfer
  // depends on what the gateway announces.
  for (const char* addr : {kServer, kServerV6}) {
    servers.push_back(std::make_unique<Subprocess>(
        server_->Exec({"/usr/bin/python3", "-m", "pyftpdlib", "-i", addr, "-p", "21", "-d", dir_.path(), "-r", "50000-50050"}),
        ozn::testing::ProcessOptions{.merge_stderr = true}));
  }
  // Each address is waited for on its own, because a check of port 21 alone would pass as soon as
  // either server listened.
  ASSERT_TRUE(Listening(*server_, "-Hltn", 21, std::string(kServer) + ":21"));
  ASSERT_TRUE(Listening(*server_, "-Hltn", 21, std::string("[") + kServerV6 + "]:21"));
  const std::string v4 = std::string("ftp://") + kServer + "/hello.txt", v6 = std::string("ftp://[") + kServerV6 + "]/hello.txt";
  struct Client {
    const char* what;
    std::vector<std::string> argv;
  };
  // The loop without the gateway picks entries by index: 0 is EPSV, 1 is PASV and 3 is PORT.
  // Inserting or reordering clients changes what it covers. Curl tries the extended commands
  // first, so --disable-epsv and --disable-eprt are what bring out PASV and PORT.
  const std::vector<Client> clients = {
      {"curl EPSV", {"curl", "-sS", "--max-time", "8", v4}},
      {"curl PASV", {"curl", "-sS", "--max-time", "8", "--disable-epsv", v4}},
      {"curl EPRT", {"curl", "-sS", "--max-time", "8", "--ftp-port", kVm1, v4}},
      {"curl PORT", {"curl", "-sS", "--max-time", "8", "--ftp-port", kVm1, "--disable-eprt", v4}},
      {"curl EPSV over IPv6", {"curl", "-sS", "--max-time", "8", v6}},
      {"curl EPRT over IPv6", {"curl", "-sS", "--max-time", "8", "--ftp-port", kVm1v6, v6}},
      {"lftp passive",
       {"lftp", "-c", "set net:timeout 3; set net:max-retries 1; set ftp:passive-mode on; cat " + v4}},
      {"lftp active",
       {"lftp", "-c", "set net:timeout 3; set net:max-retries 1; set ftp:passive-mode off; cat " + v4}},
  };
  // Off first: an entry announced for a transfer that took another port
  // would admit a later one to it for its lifetime.
  std::vector<uint8_t> bindings = GatewayOff(1);
  // A blocked client can use up its whole --max-time, so these three may take 24 seconds together.
  for (const Client& c : {clients[0], clients[1], clients[3]}) {
    // With -sS curl writes errors to stderr, which leaves in r.out nothing but file content.
    ProcessResult r = InVm1(c.argv);
    EXPECT_NE(r.out, kFileText) << c.what << " without the gateway: " << r.Describe();
  }
  GatewayOn(bindings);
  // Now all eight clients run, over both families and with the data connection opened from either
  // side.
  for (const Client& c : clients) {
    ProcessResult r = InVm1(c.argv);
    EXPECT_EQ(r.out, kFileText) << c.what << ": " << r.Describe();
  }
  // The transfers are over by now, but an announced entry lasts for its lifetime and is still
  // listed.
  std::vector<FWAlgPort_> ports = LibraryAlgPorts();
  ASSERT_FALSE(ports.empty());
  // No other gateway's service was used in this test, so an entry of another kind would be a wrong
  // one.
  for (const FWAlgPort_& p : ports) EXPECT_EQ(p.kind, 1) << "FTP";
}

TEST_F(AlgLabTest, TftpThroughItsGateway) {
  // The served folder is apart from dir_, so the copy the client saves can't be mixed up with the
  // original.
  ozn::testing::TempDir root("lumofw-alg-tftp");
  ozn::testing::WriteFile(root.file("boot.txt"), kFileText);
  // The server drops to its own user, which reads what it serves.
  ::chmod(root.path().c_str(), 0755);
  ::chmod(root.file("boot.txt").c_str(), 0644);
  // -L keeps the server in the foreground, where Subprocess can hold it, and -s makes the folder
  // its root, so the client asks for plain boot.txt.
  Subprocess tftpd(server_->Exec({"in.tftpd", "-L", "-a", std::string(kServer) + ":69", "-s", root.path()}),
                   {.merge_stderr = true});
  // TFTP runs over UDP, hence the -u among the flags.
  ASSERT_TRUE(Listening(*server_, "-Hlun", 69)) << tftpd.out();
  std::string how;
  // Success is judged by the file that arrives, not by the client's exit status. The old copy is
  // deleted first, or a try that fetched nothing could read the one before it.
  auto get = [&] {
    ::unlink(dir_.file("got.txt").c_str());
    // Kept outside the lambda so that a failed comparison can show the client's last run.
    how = InVm1({"tftp", "-m", "binary", kServer, "-c", "get", "boot.txt", "got.txt"}, 8s).Describe();
    return ozn::testing::ReadFile(dir_.file("got.txt"));
  };
  // A TFTP server answers from a new port instead of 69, so the state kept for the request doesn't
  // cover the reply and the transfer needs the gateway.
  std::vector<uint8_t> bindings = GatewayOff(5);
  EXPECT_NE(get(), kFileText) << "without the gateway";
  GatewayOn(bindings);
  EXPECT_EQ(get(), kFileText) << how << tftpd.out();
  std::vector<FWAlgPort_> ports = LibraryAlgPorts();
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports[0].kind, 5) << "TFTP";
  // 17 is UDP, the protocol of the transfer that was announced.
  EXPECT_EQ(ports[0].proto, 17);
}

// rpcinfo asks rpcbind where a registered program listens and calls it
// there.
TEST_F(AlgLabTest, RpcProgramFoundThroughRpcbind) {
  // Has to be up before the program starts, because the program registers over the server
  // namespace's loopback and waits only 3 seconds for the reply. -f keeps it in the foreground.
  Subprocess rpcbind(server_->Exec({"rpcbind", "-f", "-w"}), {.merge_stderr = true});
  ASSERT_TRUE(Listening(*server_, "-Hltn", 111)) << rpcbind.out();
  ozn::testing::WriteFile(dir_.file("rpc_server.py"), kRpcServer);
  // The arguments follow the script's order: address, port, program number.
  Subprocess program(server_->Exec({"/usr/bin/python3", dir_.file("rpc_server.py"), kServer, std::to_string(kRpcPort),
                                    std::to_string(kRpcProgram)}),
                     {.merge_stderr = true});
  // The script prints the last word of rpcbind's reply, which is 1 when the registration was
  // accepted. A refusal would print "registered 0" and fail here.
  ASSERT_TRUE(program.WaitForOutput("registered 1", 10s)) << program.out();
  auto call = [&] {
    // The final "1" is the program's version and -t asks for TCP, both as the script registered
    // them. With another version rpcinfo would find no such program.
    return InVm1({"rpcinfo", "-t", kServer, std::to_string(kRpcProgram), "1"}, 15s);
  };
  std::vector<uint8_t> bindings = GatewayOff(3);
  ProcessResult off = call();
  // Matches the words rpcinfo prints when the null procedure has answered; learning the port from
  // rpcbind isn't enough for that.
  EXPECT_EQ(off.out.find("ready and waiting"), std::string::npos) << "without the gateway: " << off.Describe();
  GatewayOn(bindings);
  ProcessResult on = call();
  EXPECT_NE(on.out.find("ready and waiting"), std::string::npos) << on.Describe();
  bool announced = false;
  // One matching entry suffices, whatever else the gateway announced. The library gives dport in
  // network byte order, so it is swapped before it is compared with 7777.
  for (const FWAlgPort_& p : LibraryAlgPorts()) announced |= p.kind == 3 && ntohs(p.dport) == kRpcPort;
  EXPECT_TRUE(announced) << "the program's port among the SunRPC entries";
}

// The TNS redirect and the endpoint mapper's answer, each from a peer the
// test runs on both sides.
TEST_F(AlgLabTest, TnsRedirectAndEndpointMapperAnswer) {
  ozn::testing::WriteFile(dir_.file("peers.py"), kPeers);
  struct Service {
    const char* kind;
    uint32_t alg;
    // The data ports repeat those in the script's serve function. They are kept as text because
    // they are compared with printed output.
    const char* port;
  } const services[] = {{"tns", 2, "1530"}, {"dce", 4, "49154"}};
  for (const Service& svc : services) {
    SCOPED_TRACE(svc.kind);
    // Lives for one pass of the loop, so the first service's server is gone before the next one
    // starts.
    Subprocess server(server_->Exec({"/usr/bin/python3", dir_.file("peers.py"), "serve", svc.kind, kServer}),
                      {.merge_stderr = true});
    ASSERT_TRUE(server.WaitForOutput("listening", 10s)) << server.out();
    // For dce the client reads the port at resp[-8:-6]: the 30-byte tower ends with the port, 2
    // bytes of padding bring the stub from 78 to 80 bytes, and 4 bytes of status follow.
    auto ask = [&] { return InVm1({"/usr/bin/python3", dir_.file("peers.py"), "ask", svc.kind, kServer}, 15s); };
    std::vector<uint8_t> bindings = GatewayOff(svc.alg);
    ProcessResult off = ask();
    // The control connection may well succeed here. What has to fail is the second one, to the
    // named port, and then the script ends before it prints "served".
    EXPECT_EQ(off.out.find("served"), std::string::npos) << "without the gateway: " << off.Describe();
    GatewayOn(bindings);
    ProcessResult on = ask();
    // The whole line is compared, for example "served 1530", so the test also shows that the
    // client went to the port the server named.
    EXPECT_EQ(on.out, std::string("served ") + svc.port + "\n") << on.Describe();
  }
}

}  // namespace
