// User-space packet filters on a real host (root only, else skipped): VMs on
// taps of hxkhost's switch, a filter hosted by libpktfil in a process of
// its own on VM 1's vNIC, which the host's include table names; ping and
// iperf3 between the VMs through it. And libpktfiluser's producer and
// consumer as two processes on their System V segment, seen by ipcs.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/pktfil_table.h"
#include "hxk/pktfiltbl_host.h"
#include "hxkuser/hxku.h"
#include "pktfiluser/rings.h"
#include "tests/vswitch_lab/lab.h"

namespace ozn::lab {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::Subprocess;

constexpr char kAgent[] = "lab-filter";
constexpr char kVm1[] = "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 0d";
const uint8_t kVm1Bytes[16] = {0x42, 0x1f, 0x3a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr char kIperfPort[] = "5201";
constexpr char kDroppedPort[] = "5202";

// One ioctl of the host's packet-filter table device; the host's status.
int TableIoctl(uint32_t cmd, void* arg) {
  const int fd = hxku_open("/dev/pktfiltbl", 0);
  if (fd < 0) return -1;
  const int st = hxku_ioctl(fd, cmd, arg);
  hxku_close(fd);
  return st;
}

class PacketFilterLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Have("iperf3") || !testing::Have("ping")) GTEST_SKIP() << "the lab needs ping and iperf3";
    VSwitchLab::Options o;
    o.vmUuid[1] = kVm1;
    std::string why;
    lab_ = VSwitchLab::Create(o, &why);
    if (!lab_) GTEST_SKIP() << why;
    ::setenv("HXK_ROOT", lab_->root().c_str(), 1);
    status_ = (lab_->dir() / "filter.status").string();
  }
  void TearDown() override {
    if (filter_) {
      filter_->Kill(SIGTERM);
      EXPECT_TRUE(filter_->Wait(20s)) << "the filter did not stop";
      EXPECT_EQ(filter_->exit_code(), 0) << filter_->out();
    }
    if (lab_) {
      EXPECT_TRUE(lab_->HostAlive()) << lab_->HostOutput();
      if (HasFailure())
        std::cerr << "dump: " << lab_->Ask("dump") << "\nhost:\n"
                  << lab_->HostOutput() << "\nfilter:\n"
                  << (filter_ ? filter_->out() : "") << "\nstatus:\n"
                  << testing::ReadFileIfAny(status_) << "\n";
    }
    filter_.reset();
    lab_.reset();
    ::unsetenv("HXK_ROOT");
  }

  // The include table's entry asking for the filter on VM 1's first vNIC,
  // and the VM's filters made again from the tables.
  void IncludeVm1() {
    std::vector<uint8_t> bytes(sizeof(hxk::net::PktfilIncludeHeader), 0);
    hxk::net::PktfilIncludeHeader h{};
    h.kind = hxk::net::kPktfilIncludeKind;
    h.lengthLess3 = uint16_t(bytes.size() - 3);
    std::memcpy(h.vnicUuid, kVm1Bytes, sizeof h.vnicUuid);
    std::memcpy(bytes.data(), &h, sizeof h);
    hxk::net::PktfilTableRequest add{};
    std::memcpy(add.agent, kAgent, sizeof kAgent);
    add.entry = reinterpret_cast<uint64_t>(bytes.data());
    add.length = uint32_t(bytes.size());
    ASSERT_EQ(TableIoctl(hxk::net::kPktfilTableAdd, &add), 0);
    hxk::net::PktfilRevalidateRequest again{};
    std::memcpy(again.vmUuid, kVm1Bytes, sizeof again.vmUuid);
    ASSERT_EQ(TableIoctl(hxk::net::kPktfilTableRevalidate, &again), 0);
  }
  void StartFilter() {
    ProcessOptions po;
    po.merge_stderr = true;
    filter_ = std::make_unique<Subprocess>(
        std::vector<std::string>{PKTFIL_LAB_FILTER, "--status", status_, "--drop-port", kDroppedPort}, po);
    ASSERT_TRUE(filter_->WaitForOutput("registered", 30s)) << filter_->out();
  }
  // The filter's counts as it last wrote them.
  std::map<std::string, unsigned long> Status() {
    std::map<std::string, unsigned long> out;
    std::istringstream in(testing::ReadFileIfAny(status_));
    std::string name;
    unsigned long value;
    while (in >> name >> value) out[name] = value;
    return out;
  }
  unsigned long Count(const std::string& name) { return Status()[name]; }
  // A filter on VM 1's vNIC that the hosting process holds.
  void Filtered(unsigned long created) {
    ASSERT_TRUE(Eventually([&] { return Count("created") == created; }, 20s)) << testing::ReadFileIfAny(status_);
  }
  bool Ping(const std::string& count = "3") {
    return RunProcess(lab_->vm(1).Exec({"ping", "-c", count, "-W", "2", VSwitchLab::VmIp(2)})).ok();
  }
  // iperf3 from VM 1 to a server on VM 2 at `port`; the client's result.
  testing::ProcessResult Iperf(const std::string& port, const std::string& seconds) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess server(lab_->vm(2).Exec({"iperf3", "-s", "-1", "--forceflush", "-p", port, "-B", VSwitchLab::VmIp(2)}), po);
    EXPECT_TRUE(server.WaitForOutput("Server listening", 20s)) << server.out();
    testing::ProcessResult r = RunProcess(lab_->vm(1).Exec({"timeout", "30", "iperf3", "-c", VSwitchLab::VmIp(2),
                                                            "-p", port, "-t", seconds, "--connect-timeout", "3000"}));
    server.Kill(SIGTERM);
    server.Wait(10s);
    return r;
  }

  std::unique_ptr<VSwitchLab> lab_;
  std::unique_ptr<Subprocess> filter_;
  std::string status_;
};

// The VMs resolve each other by ARP and ping through the filter; an iperf3
// run passes it; a connection to the port it drops never opens.
TEST_F(PacketFilterLabTest, PassesPingAndIperfAndDropsOnePort) {
  ASSERT_NO_FATAL_FAILURE(IncludeVm1());
  ASSERT_NO_FATAL_FAILURE(StartFilter());
  ASSERT_NO_FATAL_FAILURE(Filtered(1));
  ASSERT_TRUE(Ping()) << testing::ReadFileIfAny(status_);
  const std::string neighbour =
      RunProcess(lab_->vm(1).Exec({"ip", "neigh", "show", VSwitchLab::VmIp(2), "dev", "eth0"})).out;
  EXPECT_NE(neighbour.find("lladdr " + VSwitchLab::VmMac(2)), std::string::npos) << neighbour;
  EXPECT_EQ(neighbour.find("PERMANENT"), std::string::npos) << neighbour;
  // Both ways of each echo and the ARP exchange went through it.
  auto s = Status();
  EXPECT_GE(s["seen"], 8u);
  EXPECT_EQ(s["passed"], s["seen"]);

  const testing::ProcessResult iperf = Iperf(kIperfPort, "3");
  ASSERT_TRUE(iperf.ok()) << iperf.Describe();
  s = Status();
  EXPECT_GT(s["passed"], 1000u) << "the run went through the filter";
  EXPECT_EQ(s["dropped"], 0u);

  const testing::ProcessResult blocked = Iperf(kDroppedPort, "1");
  EXPECT_FALSE(blocked.ok()) << blocked.Describe();
  EXPECT_GE(Count("dropped"), 1u) << "the SYN went no further";
  EXPECT_TRUE(Ping("1")) << "the rest still passes";
  EXPECT_EQ(Count("registrations"), 1u);
}

// The library's echo keeps the stream alive, one every 5000 ms, and the
// host's own echoes are answered: the filter stays registered and working.
TEST_F(PacketFilterLabTest, EchoesEveryFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(IncludeVm1());
  ASSERT_NO_FATAL_FAILURE(StartFilter());
  ASSERT_NO_FATAL_FAILURE(Filtered(1));
  std::vector<std::chrono::steady_clock::time_point> at;
  unsigned long last = Count("echoes");
  ASSERT_TRUE(Eventually(
      [&] {
        const unsigned long now = Count("echoes");
        if (now != last) at.push_back(std::chrono::steady_clock::now());
        last = now;
        return at.size() == 4;
      },
      25s, 20ms));
  for (size_t i = 1; i < at.size(); ++i) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    EXPECT_NEAR(ms, 5000, 300) << "echo " << i;
  }
  EXPECT_EQ(Count("registrations"), 1u) << "the host never took the agent down";
  EXPECT_EQ(Count("destroyed"), 0u);
  EXPECT_TRUE(Ping("1"));
}

// The host, and its agent server with it, restarted under a ping stream:
// the filter registers again, the new host gives it the vNIC's filter once
// its table names it again, and the stream goes on through it.
TEST_F(PacketFilterLabTest, HostRestartedMidStream) {
  ASSERT_NO_FATAL_FAILURE(IncludeVm1());
  ASSERT_NO_FATAL_FAILURE(StartFilter());
  ASSERT_NO_FATAL_FAILURE(Filtered(1));
  ASSERT_TRUE(Ping("1"));
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess stream(lab_->vm(1).Exec({"ping", "-i", "0.2", "-c", "100", "-W", "1", VSwitchLab::VmIp(2)}), po);
  ASSERT_TRUE(stream.WaitForOutput("icmp_seq=5 ", 10s)) << stream.out();
  std::string why;
  ASSERT_TRUE(lab_->RestartHost(&why)) << why;
  ASSERT_TRUE(Eventually([&] { return Count("registrations") == 2; }, 30s)) << filter_->out();
  ASSERT_NO_FATAL_FAILURE(IncludeVm1());
  ASSERT_NO_FATAL_FAILURE(Filtered(2));
  const unsigned long seen = Count("seen");
  ASSERT_TRUE(stream.Wait(60s)) << stream.out();
  // Replies came again after the restart, through the new filter, to the end.
  const std::string out = stream.out();
  std::regex reply("icmp_seq=([0-9]+) ");
  int lastSeq = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), reply); it != std::sregex_iterator(); ++it)
    lastSeq = std::stoi((*it)[1]);
  EXPECT_GE(lastSeq, 95) << out;
  EXPECT_GT(Count("seen"), seen + 20);
  EXPECT_EQ(Count("passed"), Count("seen"));
}

// The producer and a consumer of libpktfiluser as the inspection daemon's
// two processes: the producer's segment, attached by both; the consumer
// killed leaves the producer with no descriptor of it; a new consumer
// attaches; both gone, ipcs shows no segment of theirs.
class RingsLabTest : public PacketFilterLabTest {
 protected:
  void SetUp() override {
    PacketFilterLabTest::SetUp();
    if (IsSkipped()) return;
    rings_ = std::make_unique<testing::TempDir>("pktfil-rings");
    key_ = ftok((rings_->path().string() + "/").c_str(), PKTFILUSER_PROJ_ID);
    ASSERT_NE(key_, -1);
  }
  void TearDown() override {
    // What a failed run left is not left to the machine.
    if (!shmid_.empty()) shmctl(std::stoi(shmid_), IPC_RMID, nullptr);
    PacketFilterLabTest::TearDown();
  }
  std::unique_ptr<Subprocess> End(const std::string& role) {
    ProcessOptions po;
    po.merge_stderr = true;
    return std::make_unique<Subprocess>(std::vector<std::string>{PKTFIL_LAB_RING, role, rings_->path().string()},
                                        po);
  }
  // The segment's attach count in ipcs's listing, found by its key the
  // first time (once marked for removal it is listed under key 0); -1 when
  // it is not listed.
  int Attached() {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x", unsigned(key_));
    std::istringstream in(RunProcess({"ipcs", "-m"}).out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string k, id, owner, perms, bytes;
      int nattch = -1;
      if (!(words >> k >> id >> owner >> perms >> bytes >> nattch)) continue;
      if (shmid_.empty() && k == key) shmid_ = id;
      if (!shmid_.empty() && id == shmid_) return nattch;
    }
    return -1;
  }
  static size_t Descriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
  }

  std::unique_ptr<testing::TempDir> rings_;
  key_t key_ = -1;
  std::string shmid_;
};

TEST_F(RingsLabTest, SegmentGoesWithItsProcesses) {
  ASSERT_TRUE(testing::Have("ipcs"));
  auto producer = End("producer");
  ASSERT_TRUE(producer->WaitForOutput("Negotiated capabilities", 30s)) << producer->out();
  ASSERT_TRUE(Eventually([&] { return Attached() == 1; }, 10s)) << RunProcess({"ipcs", "-m"}).out;
  const size_t alone = Descriptors(producer->pid());

  auto consumer = End("consumer");
  ASSERT_TRUE(consumer->WaitForOutput("Connected to producer", 20s)) << consumer->out();
  ASSERT_TRUE(producer->WaitForOutput("Connected to consumer", 20s)) << producer->out();
  EXPECT_EQ(Attached(), 2);
  EXPECT_EQ(Descriptors(producer->pid()), alone + 1) << "the consumer's connection";

  consumer->Kill(SIGKILL);
  consumer->Wait(10s);
  ASSERT_TRUE(producer->WaitForOutput("Consumer process disconnected", 20s)) << producer->out();
  EXPECT_TRUE(Eventually([&] { return Descriptors(producer->pid()) == alone; }, 10s))
      << "the producer still holds " << Descriptors(producer->pid()) << " descriptors, " << alone << " before";
  EXPECT_TRUE(Eventually([&] { return Attached() == 1; }, 10s));

  consumer = End("consumer");
  ASSERT_TRUE(consumer->WaitForOutput("Connected to producer", 20s)) << consumer->out();
  EXPECT_EQ(Attached(), 2);

  producer->Kill(SIGTERM);
  ASSERT_TRUE(producer->Wait(30s)) << producer->out();
  EXPECT_EQ(producer->exit_code(), 0) << producer->out();
  EXPECT_EQ(Attached(), 1) << "the consumer keeps it while it is there";
  consumer->Kill(SIGTERM);
  ASSERT_TRUE(consumer->Wait(10s));
  EXPECT_EQ(Attached(), -1) << RunProcess({"ipcs", "-m"}).out;
}

}  // namespace
}  // namespace ozn::lab
