// 100k flows of one pass exported to two collectors (nfcapd), against a
// bare loop that packs the same records into 1452-byte messages by hand and
// sends them to the same two. Prints the export's CPU time (the sending
// thread's), the ratio bare / export, and what nfcapd stored of each.
// Release builds give the figures that count; sanitizer builds run it too.
#include <arpa/inet.h>
#include <endian.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/logging/logger.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "fw_ipfix/ipfix_module.h"
#include "../tests/ipfix_test_support.h"

namespace {

using namespace ozn::exporter::fw;
using namespace std::chrono_literals;

constexpr uint32_t kFlows = 100000;
constexpr int kRuns = 3;
constexpr uint32_t kDomain = 9;

double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The kernel's share of the thread's time so far.
double ThreadSystemSeconds() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> Flows(uint64_t base) {
  std::vector<KernelFlowRecord> flows;
  flows.reserve(kFlows);
  for (uint32_t i = 0; i < kFlows; ++i) {
    testing::Flow f;
    f.id = base + i;
    f.src = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255);
    f.sport = uint16_t(1024 + i % 60000);
    f.packets[0] = 1 + i % 7;
    f.bytes[0] = 100 * (1 + i % 7);
    flows.push_back(testing::MakeFlow(f));
  }
  return testing::Records(flows);
}

// The same 96-byte records written field by field, 14 to a message.
struct BareLoop {
  explicit BareLoop(const std::vector<sockaddr_in>& to) : to(to) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 1048576;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~BareLoop() { ::close(fd); }
  void Flush(uint8_t* m, uint32_t& at, uint32_t& count, uint32_t& setStart) {
    if (count == 0) return;
    const uint16_t setLength = htons(uint16_t(at - setStart));
    std::memcpy(m + setStart + 2, &setLength, 2);
    IpfixMessageHeader h{htons(kIpfixVersion), htons(uint16_t(at)), htonl(uint32_t(::time(nullptr))), 0,
                         htonl(kDomain)};
    for (size_t c = 0; c < to.size(); ++c) {
      h.sequence = htonl(sequence[c]);
      std::memcpy(m, &h, sizeof h);
      ::sendto(fd, m, at, 0, reinterpret_cast<const sockaddr*>(&to[c]), sizeof to[c]);
      sequence[c] += count;
    }
    at = 16;
    count = 0;
  }
  void Run(const std::vector<uint8_t>& bytes, const std::string& vif) {
    uint8_t m[kIpfixMessageMax];
    uint8_t vifBytes[16];
    VifIdBytes(vif, vifBytes);
    uint32_t at = 16, count = 0, setStart = 16;
    const uint32_t now = htonl(uint32_t(::time(nullptr)));
    for (uint32_t i = 0; i < kFlows; ++i) {
      KernelFlowRecord r;
      std::memcpy(&r, bytes.data() + size_t(i) * kKernelFlowRecordSize, sizeof r);
      for (int d = 0; d < 2; ++d) {
        if (at + 96 > kIpfixMessageMax) Flush(m, at, count, setStart);
        if (count == 0) {
          setStart = at;
          const uint16_t id = htons(kIpfixTemplateIdV4);
          std::memcpy(m + at, &id, 2);
          at += 4;
        }
        uint8_t* p = m + at;
        std::memset(p, 0, 96);
        std::memcpy(p, r.u.v4.src, 4);
        std::memcpy(p + 4, r.u.v4.dst, 4);
        std::memcpy(p + 8, &r.u.v4.area.srcPort, 2);
        std::memcpy(p + 10, &r.u.v4.area.dstPort, 2);
        p[12] = r.protocol;
        const uint32_t start = htonl(r.flowStart);
        std::memcpy(p + 15, &start, 4);
        std::memcpy(p + 19, &now, 4);
        const uint64_t octets = htobe64(r.bytes[d]), packets = htobe64(r.packets[d]), id = htobe64(r.flowId);
        std::memcpy(p + 23, &octets, 8);
        std::memcpy(p + 31, &packets, 8);
        p[39] = 1;
        p[40] = uint8_t(d);
        const uint32_t rule = htonl(r.ruleId);
        std::memcpy(p + 41, &rule, 4);
        std::memcpy(p + 47, &id, 8);
        std::memcpy(p + 73, vifBytes, 16);
        at += 96;
        ++count;
      }
    }
    Flush(m, at, count, setStart);
  }
  std::vector<sockaddr_in> to;
  uint32_t sequence[2] = {};
  int fd = -1;
};

uint64_t StoredRecords(const std::string& dir) {
  auto r = ozn::testing::RunProcess({"nfdump", "-R", dir, "-q", "-o", "fmt:%pkt"});
  return uint64_t(std::count(r.out.begin(), r.out.end(), '\n'));
}

}  // namespace

int main() {
  for (const char* tool : {"nfcapd", "nfdump"}) {
    if (!ozn::testing::Have(tool)) {
      std::printf("%s is not installed: nothing measured\n", tool);
      return 0;
    }
  }
  ozn::Logger::logLevel = ozn::OZN_WARNING;
  ozn::testing::TempDir tmp("ipfix-bench");
  testing::HostRoot host(tmp.file("host"));
  std::vector<std::unique_ptr<ozn::testing::Subprocess>> collectors;
  std::vector<std::string> names;
  std::vector<sockaddr_in> addresses;
  ozn::testing::ProcessOptions merged;
  merged.merge_stderr = true;
  for (int c = 0; c < 2; ++c) {
    const uint16_t port = ozn::testing::FreeUdpPort();
    const std::string dir = tmp.file("nf" + std::to_string(c));
    std::filesystem::create_directories(dir);
    collectors.push_back(std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", dir, "-t", "3600",
                                 "-B", "4194304"},
        merged));
    if (!collectors.back()->WaitForOutput("Startup", 20s)) {
      std::printf("nfcapd did not start: %s\n", collectors.back()->out().c_str());
      return 1;
    }
    names.push_back("127.0.0.1:" + std::to_string(port));
    addresses.push_back(ozn::testing::LoopbackAddress(port));
  }
  auto config = std::make_shared<CLumoIpfixCollectorConfig>(host.Firewall());
  config->Apply(testing::CollectorConfig(1, 2, names));
  testing::FakeProfile profile(config);
  const std::string vif = "00112233-4455-6677-8899-aabbccddeeff";
  BareLoop bare(addresses);

  double bestModule = 1e9, bestBare = 1e9, bestAdd = 0, moduleSystem = 0, bareSystem = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto flows = Flows(uint64_t(run + 1) << 32);
    {
      CLumoIpfixModule module(profile);
      const double t0 = ThreadSeconds(), s0 = ThreadSystemSeconds();
      module.AddRecords(flows.data(), kFlows, vif, 60);
      const double t1 = ThreadSeconds();
      module.ExportProfile(kDomain);
      const double t2 = ThreadSeconds();
      if (t2 - t0 < bestModule) {
        bestModule = t2 - t0;
        bestAdd = t1 - t0;
        moduleSystem = ThreadSystemSeconds() - s0;
      }
    }
    std::this_thread::sleep_for(1s);  // let the collectors drain
    const double t0 = ThreadSeconds(), s0 = ThreadSystemSeconds();
    bare.Run(flows, vif);
    if (ThreadSeconds() - t0 < bestBare) {
      bestBare = ThreadSeconds() - t0;
      bareSystem = ThreadSystemSeconds() - s0;
    }
    std::this_thread::sleep_for(1s);
  }
  for (auto& c : collectors) {
    c->Kill(SIGTERM);
    c->Wait(60s);
  }
  const uint64_t expected = uint64_t(kRuns) * 2 * 2 * kFlows;  // both loops, both directions
  std::printf("export of %u flows to 2 collectors: %.3f s CPU (best of %d)\n", kFlows, bestModule, kRuns);
  std::printf("  of which taking the flow records in: %.3f s, in the kernel: %.3f s\n", bestAdd, moduleSystem);
  std::printf("bare packing loop, same records:  %.3f s CPU, in the kernel: %.3f s\n", bestBare, bareSystem);
  std::printf("ratio bare / export: %.2f (at least 0.80 wanted)\n", bestBare / bestModule);
  bool lost = false;
  for (int c = 0; c < 2; ++c) {
    const uint64_t stored = StoredRecords(tmp.file("nf" + std::to_string(c)));
    std::printf("collector %d stored %lu of %lu records\n", c, (unsigned long)stored, (unsigned long)expected);
    lost = lost || stored != expected;
  }
  std::printf("%s\n", bestModule < 1.0 && !lost && bestBare / bestModule >= 0.8 ? "PASS" : "FAIL");
  return 0;
}
