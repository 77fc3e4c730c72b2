// Channels: the firewall device over the platform's device layer, memory,
// file, the caller's functions and the TCP debug peer; the handle and the
// start and end of the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "fw_device.h"
#include "hxkuser/hxku.h"
#include "lumofw/devices.h"
#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"

namespace LumoFirewall {
namespace {

using testing::FwDevice;

// A message of `count` commands with `body` bytes each, body bytes 0xAB.
std::vector<uint8_t> Message(unsigned count, unsigned body, uint16_t command = 37) {
  std::vector<uint8_t> m(LUMO_MSG_HDR_SIZE + count * (LUMO_CMD_HDR_SIZE + body), 0xAB);
  lumo_msg_hdr_ h{};
  CLumoFWSimpleMsgBuf().initMsgHeader(&h);
  h.bodyLength = uint32_t(m.size() - LUMO_MSG_HDR_SIZE);
  h.count = uint16_t(count);
  std::memcpy(m.data(), &h, sizeof h);
  for (unsigned i = 0; i < count; ++i) {
    lumo_cmd_hdr_ c{body, command, 0, 0};
    std::memcpy(m.data() + LUMO_MSG_HDR_SIZE + i * (LUMO_CMD_HDR_SIZE + body), &c, sizeof c);
  }
  return m;
}

uint32_t StatusOf(const std::vector<uint8_t>& m, unsigned i, unsigned body) {
  lumo_cmd_hdr_ c;
  std::memcpy(&c, m.data() + LUMO_MSG_HDR_SIZE + i * (LUMO_CMD_HDR_SIZE + body), sizeof c);
  return c.status;
}

marrow_port_ FilterPort(const char* name) {
  marrow_port_ p{};
  std::strcpy(p.identifier, name);
  std::strcpy(p.agent, "agent-1");
  marrow_port_set(&p, MARROW_PORT_FILTER, 0);
  return p;
}

class FwDeviceChannel : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HXK_ROOT", root_.path().c_str(), 1); }
  ozn::testing::TempDir root_{"lumofw-dev"};
};

TEST_F(FwDeviceChannel, MessageComesBackAnsweredInPlace) {
  marrow_port_ seen{};
  FwDevice device([&](const marrow_port_& port, std::vector<uint8_t>& m) {
    seen = port;
    testing::StampStatuses(m, 0);
    m.back() = 0x5A;  // reply data in the last body
    return HXK_OK;
  });
  ASSERT_TRUE(device.registered());
  CLumoFWIOChannelIOCTL channel("/dev/ozn-lumo");
  std::vector<uint8_t> m = Message(2, 8);
  marrow_port_ port = FilterPort("nic-1-filter");
  EXPECT_EQ(channel.sendIOCTL(&port, m.data(), unsigned(m.size()), nullptr), 0u);
  EXPECT_EQ(std::memcmp(&seen, &port, sizeof port), 0);
  EXPECT_EQ(m.back(), 0x5A);
  EXPECT_EQ(StatusOf(m, 1, 8), 0u);
}

TEST_F(FwDeviceChannel, DeviceFailuresBecomeStatuses) {
  HXK_ReturnStatus answer = HXK_OK;
  FwDevice device([&](const marrow_port_&, std::vector<uint8_t>&) { return answer; });
  CLumoFWIOChannelIOCTL channel("/dev/ozn-lumo");
  struct Case {
    HXK_ReturnStatus answer;
    bool filter;
    FWStatus_t status;
  } cases[] = {{HXK_NOT_FOUND, true, 21}, {HXK_NOT_FOUND, false, 19}, {HXK_NO_MEMORY, true, 65},
               {HXK_BAD_PARAM, true, 19}};
  for (const Case& c : cases) {
    answer = c.answer;
    std::vector<uint8_t> m = Message(1, 4);
    marrow_port_ port = FilterPort("f");
    try {
      channel.sendIOCTL(c.filter ? &port : nullptr, m.data(), unsigned(m.size()), nullptr);
      ADD_FAILURE() << "no failure for " << c.answer;
    } catch (const CLumoFWException& e) {
      EXPECT_EQ(e.retcode(), c.status) << c.answer << " " << e.what();
    }
  }
}

TEST_F(FwDeviceChannel, NoDeviceGivesCannotLoad) {
  try {
    CLumoFWIOChannelIOCTL channel("/dev/ozn-lumo");
    ADD_FAILURE() << "opened a device nobody serves";
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 12u);
  }
  EXPECT_EQ(FW_Ioctl(LUMO_IOCTL_FW_MESSAGE, nullptr), -1);
}

// The holders keep the first open for the process: this case must be the
// first to touch the firewall device in its process, as under ctest.
TEST_F(FwDeviceChannel, OldNameVariableOpensTheOldPathOfTheSameDevice) {
  setenv("LUMO_CONTROL_DEVICE_PATH_OLD", "1", 1);
  FwDevice device([](const marrow_port_&, std::vector<uint8_t>& m) {
    testing::StampStatuses(m, 0);
    return HXK_OK;
  });
  fwlibhandle_* h = FW_GetDefaultLibHandle();
  unsetenv("LUMO_CONTROL_DEVICE_PATH_OLD");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(CLumoFWIoctl::GetInstance()->path(), "/dev/lumo");
  EXPECT_EQ(device.opens(), 1u);
  // The default handle outlives FW_Exit and still reaches the device.
  EXPECT_EQ(FW_Exit(h), 0u);
  EXPECT_EQ(FW_GetDefaultLibHandle(), h);
  void* body = nullptr;
  ASSERT_EQ(h->getCommandBuffer(&body, 16), 0u);
  lumo_cmd_hdr_ cmd{4, 37, 0, 9};
  std::memcpy(body, &cmd, sizeof cmd);
  h->addCommand(body, 16);
  EXPECT_EQ(h->flushCommandBuffer(body, 16, nullptr, nullptr), 0u);
  std::memcpy(&cmd, body, sizeof cmd);
  EXPECT_EQ(cmd.status, 0u);
  EXPECT_EQ(device.ioctls(), 1u);
  EXPECT_EQ(h->releaseCommandBuffer(body), 0u);
}

// The packet-filter table device: records which requests came and the entry
// an add or delete carried.
struct TableDevice {
  struct Seen {
    uint32_t request;
    std::vector<uint8_t> entry;
    uint32_t world;
  };
  static HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t arg, int32_t* result) {
    auto* self = reinterpret_cast<TableDevice*>(file->devPriv);
    *result = 0;
    Seen seen{cmd, {}, 0};
    if (cmd == 5 || cmd == 7) {
      uint8_t req[52];
      if (HXK_ReturnStatus st = hxk_CopyFromUser(req, arg, sizeof req); st != HXK_OK) return st;
      uint64_t entry;
      uint32_t length;
      std::memcpy(&entry, req + 40, 8);
      std::memcpy(&length, req + 48, 4);
      seen.entry.resize(length);
      if (HXK_ReturnStatus st = hxk_CopyFromUser(seen.entry.data(), entry, length); st != HXK_OK) return st;
    } else if (cmd == 10) {
      if (HXK_ReturnStatus st = hxk_CopyFromUser(&seen.world, arg, 4); st != HXK_OK) return st;
    } else {
      return HXK_INVALID_IOCTL;
    }
    self->seen.push_back(seen);
    return HXK_OK;
  }
  TableDevice() {
    static const hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};
    EXPECT_EQ(hxk_CharDevRegister(1, "pktfiltbl", &kOps, nullptr, reinterpret_cast<uint64_t>(this), &dev), HXK_OK);
  }
  ~TableDevice() { hxk_CharDevUnregister(dev); }
  hxk_CharDev dev = nullptr;
  std::vector<Seen> seen;
};

TEST_F(FwDeviceChannel, IncludeTableEntriesAndRevalidation) {
  // The agent description: name, parameter count, a word, then parameters
  // of 260 bytes whose text starts 4 bytes in.
  std::vector<uint8_t> agent(48 + 2 * 260, 0);
  std::memcpy(agent.data(), "agent-with-a-forty-character-long-name-x", 40);
  const uint32_t count = 2, word = 0x77;
  std::memcpy(agent.data() + 40, &count, 4);
  std::memcpy(agent.data() + 44, &word, 4);
  std::memcpy(agent.data() + 48 + 4, "first", 5);
  std::memcpy(agent.data() + 48 + 260 + 4, "second", 6);
  const char* vnic = "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d.003";

  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, vnic, 1), 19u);  // no device yet
  TableDevice device;
  EXPECT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, "not-a-vnic", 1), 47u);
  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 0, 1, vnic, 1), 0u);
  ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 9, 1, vnic, 0), 0u);
  ASSERT_EQ(device.seen.size(), 3u);
  EXPECT_EQ(device.seen[0].request, 5u);
  EXPECT_EQ(device.seen[1].request, 7u);
  EXPECT_EQ(device.seen[2].request, 10u);
  EXPECT_EQ(device.seen[2].world, 9u);
  const std::vector<uint8_t>& e = device.seen[0].entry;
  ASSERT_EQ(e.size(), 32u + 2 * 260u);
  uint16_t lengthLess3;
  std::memcpy(&lengthLess3, e.data() + 1, 2);
  EXPECT_EQ(e[0], 4);
  EXPECT_EQ(lengthLess3, e.size() - 3);
  EXPECT_EQ(e[3], 0x42);
  EXPECT_EQ(e[19], 3);  // the vNIC index
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 32 + 260 + 4)), "second");
  uint32_t position;
  std::memcpy(&position, e.data() + 32 + 260, 4);
  EXPECT_EQ(position, 1u);
}

TEST(FwChannels, MemoryChannelBoundsByCapacity) {
  unsigned char memory[200];
  CLumoFWIOChannelMemory channel(memory, sizeof memory);
  marrow_port_ port = FilterPort("f");
  std::vector<uint8_t> fits = Message(1, 68), over = Message(1, 69);  // 100 and 101 bytes
  EXPECT_EQ(channel.sendIOCTL(&port, fits.data(), unsigned(fits.size()), nullptr), 0u);
  EXPECT_EQ(std::memcmp(memory, &port, sizeof port), 0);
  EXPECT_EQ(std::memcmp(memory + 100, fits.data(), fits.size()), 0);
  EXPECT_THROW(channel.sendIOCTL(&port, over.data(), unsigned(over.size()), nullptr), COutOfMemoryException);
}

TEST(FwChannels, FileChannelWritesPortThenMessage) {
  ozn::testing::TempDir dir("lumofw-file");
  const std::string path = dir.path() / "out";
  {
    CLumoFWIOChannelFile channel(path.c_str());
    marrow_port_ port = FilterPort("f");
    std::vector<uint8_t> m = Message(1, 4);
    EXPECT_EQ(channel.sendIOCTL(&port, m.data(), unsigned(m.size()), nullptr), 0u);
    EXPECT_EQ(channel.sendIOCTL(nullptr, m.data(), unsigned(m.size()), nullptr), 0u);
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.size(), 100u + 2 * 36u);
  EXPECT_THROW(CLumoFWIOChannelFile((dir.path() / "no/such").c_str()), CCannotOpenFileException);
}

struct Generic {
  static int Init(void* arg, void** context) {
    *context = arg;
    return static_cast<Generic*>(arg)->initResult;
  }
  static void Exit(void* context) { static_cast<Generic*>(context)->exited = true; }
  static FWStatus_t Request(void* context, void* message, unsigned length, void* argument) {
    auto* g = static_cast<Generic*>(context);
    g->argument = argument;
    std::vector<uint8_t> m(static_cast<uint8_t*>(message), static_cast<uint8_t*>(message) + length);
    testing::StampStatuses(m, 26);
    std::memcpy(message, m.data(), length);
    return g->requestResult;
  }
  int initResult = 0;
  FWStatus_t requestResult = 0;
  bool exited = false;
  void* argument = nullptr;
};

TEST(FwChannels, GenericChannelChecksItsFunctionsAndAnswersInPlace) {
  Generic g;
  FWLibGenericIO_ ops{Generic::Init, Generic::Exit, Generic::Request, nullptr};
  void* context = nullptr;
  {
    CLumoFWIOChannelGeneric channel(&ops, &g, &context);
    EXPECT_EQ(context, &g);
    std::vector<uint8_t> m = Message(1, 4);
    int argument = 0;
    EXPECT_EQ(channel.sendIOCTL(nullptr, m.data(), unsigned(m.size()), &argument), 0u);
    EXPECT_EQ(StatusOf(m, 0, 4), 26u);
    EXPECT_EQ(g.argument, &argument);
    g.requestResult = 19;
    EXPECT_THROW(channel.sendIOCTL(nullptr, m.data(), unsigned(m.size()), nullptr), CIoctlException);
  }
  EXPECT_TRUE(g.exited);
  for (FWLibGenericIO_ bad : {FWLibGenericIO_{Generic::Init, Generic::Exit, nullptr, nullptr},
                              FWLibGenericIO_{nullptr, Generic::Exit, Generic::Request, nullptr},
                              FWLibGenericIO_{Generic::Init, nullptr, Generic::Request, nullptr}}) {
    EXPECT_THROW(CLumoFWIOChannelGeneric(&bad, &g, nullptr), CUnsupportedException);
  }
  g.initResult = 1;
  EXPECT_THROW(CLumoFWIOChannelGeneric(&ops, &g, nullptr), CUnsupportedException);
}

TEST(FwChannels, ParameterListsSelectTheChannel) {
  ozn::testing::TempDir dir("lumofw-params");
  const std::string path = dir.path() / "out";
  struct Case {
    FWIOType_t type;
    std::vector<const char*> parameters;
    FWStatus_t status;
  } cases[] = {
      {FW_IO_FILE, {"FWIOFileName", path.c_str()}, 0},
      {FW_IO_FILE, {"FWIOFilename", path.c_str()}, 10},
      {FW_IO_FILE, {}, 10},
      {FW_IO_MEMORY, {"FWIOMemory", "x"}, 10},
      {FW_IO_GENERIC, {"FWIOGenericIO", nullptr}, 10},
      {FWIOType_t(7), {}, 10},
  };
  for (const Case& c : cases) {
    unsigned word = 0;
    fwlibhandle_* h = reinterpret_cast<fwlibhandle_*>(&word);
    std::vector<const char*> p = c.parameters;
    EXPECT_EQ(FW_Initialize(0x10000, &word, c.type, unsigned(p.size()), p.data(), &h), c.status) << c.type;
    EXPECT_EQ(h == nullptr, c.status != 0);
    EXPECT_EQ(FW_Exit(h), c.status == 0 ? 0u : 3u);
  }
  fwlibhandle_* h = nullptr;
  EXPECT_EQ(FW_Initialize(0x10000, nullptr, FW_IO_FILE, 0, nullptr, &h), 3u);
  EXPECT_EQ(FW_Exit(nullptr), 3u);
}

// A TCP peer on loopback that reads what the channel sends and answers with
// `reply` (the whole message, as the peer on the other side does).
class TcpPeer {
 public:
  TcpPeer() : port_(ozn::testing::FreeTcpPort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
  }
  ~TcpPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }
  // Accepts one connection, reads `expect` bytes, sends `reply`.
  void Serve(size_t expect, std::vector<uint8_t> reply) {
    thread_ = std::thread([this, expect, reply] {
      int fd = ::accept(listener_, nullptr, nullptr);
      received_.resize(expect);
      size_t got = 0;
      while (got < expect) {
        ssize_t n = ::recv(fd, received_.data() + got, expect - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      received_.resize(got);
      if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  void Join() { thread_.join(); }
  const std::vector<uint8_t>& received() const { return received_; }

 private:
  uint16_t port_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<uint8_t> received_;
};

TEST(FwTcpChannel, SendsTheFixedReplySizeWithinTheMessage) {
  TcpPeer peer;
  // Command 2 has an 8-byte reply; the message's own body is 4 bytes, so
  // what the peer expects past the message goes out as zeros.
  std::vector<uint8_t> m = Message(1, 4, 2);
  std::vector<uint8_t> reply = m;
  reply[LUMO_MSG_MIN_SIZE + 3] = 0x11;  // the last body byte
  peer.Serve(8 + 32, reply);
  CLumoFWIOChannelSocket channel(0, "127.0.0.1", peer.port().c_str());
  EXPECT_EQ(channel.sendIOCTL(nullptr, m.data(), unsigned(m.size()), nullptr), 0u);
  peer.Join();
  ASSERT_EQ(peer.received().size(), 40u);
  lumo_msg_hdr_ sent;
  std::memcpy(&sent, peer.received().data(), sizeof sent);
  EXPECT_EQ(sent.bodyLength, 20u);
  EXPECT_EQ(std::vector<uint8_t>(peer.received().begin() + 36, peer.received().end()), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(m[LUMO_MSG_MIN_SIZE + 3], 0x11);
  lumo_msg_hdr_ kept;
  std::memcpy(&kept, m.data(), sizeof kept);
  EXPECT_EQ(kept.bodyLength, 16u);
}

TEST(FwTcpChannel, RefusesWhatItCannotFrame) {
  TcpPeer peer;
  peer.Serve(0, {});
  CLumoFWIOChannelSocket channel(0, "127.0.0.1", peer.port().c_str());
  std::vector<uint8_t> two = Message(2, 4), bad = Message(1, 4), shortOne(10, 0);
  bad[0] = 'X';
  EXPECT_EQ(channel.sendIOCTL(nullptr, two.data(), unsigned(two.size()), nullptr), 7u);
  EXPECT_EQ(channel.sendIOCTL(nullptr, bad.data(), unsigned(bad.size()), nullptr), 72u);
  EXPECT_EQ(channel.sendIOCTL(nullptr, shortOne.data(), unsigned(shortOne.size()), nullptr), 73u);
  EXPECT_EQ(channel.sendIOCTL(nullptr, two.data(), unsigned(two.size()) - 1, nullptr), 74u);
  peer.Join();
  EXPECT_TRUE(peer.received().empty());
  // The peer has closed: a send now is a socket failure.
  std::vector<uint8_t> one = Message(1, 4);
  EXPECT_EQ(channel.sendIOCTL(nullptr, one.data(), unsigned(one.size()), nullptr), 11u);
}

}  // namespace
}  // namespace LumoFirewall
