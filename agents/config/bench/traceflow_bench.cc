// A traceflow round against the raw channel it rides on, in one run:
//  - round: a client on the local socket sends a request; the agent injects
//    it to the traceflow module in the process's host and the status and
//    both observations (received at vm A, delivered at vm B) come back on
//    the socket;
//  - raw: the same injection request written straight to the module's
//    channel and its two reports read back.
// The channel has one peer, so each pass has a host of its own; the passes
// alternate, and each round's ratio is its agent pass's median round trip
// over its raw pass's.
// Usage: cfgagent_traceflow_bench [rounds [trips]] (default 7 rounds of 300).

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/bench/bench_table.h"
#include "agents/config/netsvc/tests/traceflow_world.h"
#include "agents/config/netsvc/traceflow_app.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/test_support.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_traceflow.h"
#include "platform/hxk/host.h"
#include "talvor/ozn/lcp/lcp_dp.pb.h"
#include "talvor/ozn/traceflow/traceflow.pb.h"

namespace {

using namespace CfgAgent;
using testing::kPortALeft;
using testing::kPortARight;
using testing::kPortAText;
using testing::kSwitchText;
using testing::kSwitchUuid;
using testing::TraceFrame;

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A host with the traceflow module and a switch of two hooked ports: what
// enters at A goes out at B.
class World {
 public:
  World() : root_(std::filesystem::temp_directory_path() / ("tflow-bench-" + std::to_string(::getpid()))),
            host_(Config(root_)), scope_(host_) {
    ::setenv("HXK_ROOT", root_.c_str(), 1);
    for (const char* m : {"oznt-core", "oznt-traceflow"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "ps-bench";
    o.gnsId = kSwitchText;
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppend(&l, list);
      hxk_PortOutput(b_, &l, 1);
    });
    hxk::net::PortOptions a{"vmA", false, nullptr};
    a.gnsPortId = kPortAText;
    a_ = hxk::net::Switch::Get().ConnectPort(ps_, a);
    hxk::net::PortOptions b{"vmB", false, nullptr};
    b.gnsPortId = "bbbbbbbb-0000-1111-2222-333333333333";
    b_ = hxk::net::Switch::Get().ConnectPort(ps_, b);
    TF_InsLeafIOChain(a_);
    TF_InsLeafIOChain(b_);
  }
  ~World() {
    TF_DelLeafIOChain(a_);
    TF_DelLeafIOChain(b_);
    hxk::net::Switch::Get().DestroyPortset(ps_);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  static hxk::HostConfig Config(const std::filesystem::path& root) {
    hxk::HostConfig c;
    c.name = "tflow-bench";
    c.root = root;
    return c;
  }
  std::filesystem::path root_;
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID a_ = 0, b_ = 0;
};

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point from) { return std::chrono::duration<double, std::micro>(Clock::now() - from).count(); }

// The framed request a client of the local socket sends.
std::string LocalRequest() {
  talvor::ozn::lcp::LcpDpMsg request;
  auto* out = request.mutable_traceflow_update()->mutable_packet_out();
  out->mutable_src_port()->set_left(kPortALeft);
  out->mutable_src_port()->set_right(kPortARight);
  out->set_packet(TraceFrame());
  std::string payload = request.SerializeAsString();
  std::string frame(6, '\0');
  frame[1] = 1;
  const uint32_t total = htonl(static_cast<uint32_t>(payload.size() + 6));
  std::memcpy(frame.data() + 2, &total, 4);
  return frame + payload;
}

// `trips` rounds through the agent, each until the status and both
// observations are back on the socket; their times in us.
std::vector<double> ThroughTheAgent(int trips) {
  World world;
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  testing::FeedTraceflowConfig(cache.get());
  const std::string path = (world.root() / "ozna_link").string();
  boost::property_tree::ptree cfg;
  cfg.put("hxklink.path", "traceflow_oznt_hxklink");
  cfg.put("locallink.path", path);
  boost::intrusive_ptr<TraceflowApp> app(new TraceflowApp(cfg, cache.get()));
  app->Start();
  while (app->KernelLinkDown()) ::usleep(1000);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const std::string frame = LocalRequest();
  char buffer[4096];
  std::vector<double> times;
  for (int t = 0; t < trips; ++t) {
    const Clock::time_point start = Clock::now();
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    // The status, then the two observations.
    for (int i = 0; i < 3; ++i) {
      if (!ReadFull(fd, buffer, 6)) std::abort();
      uint32_t length;
      std::memcpy(&length, buffer + 2, 4);
      length = ntohl(length);
      if (length < 6 || length > sizeof buffer || !ReadFull(fd, buffer + 6, length - 6)) std::abort();
    }
    times.push_back(Us(start));
  }
  ::close(fd);
  app->Stop();
  return times;
}

// `trips` injection requests written straight to the module's channel, each
// until its two reports are read back; their times in us.
std::vector<double> RawChannel(int trips) {
  World world;
  int fd = hxku_socket(DataplaneHxklink::AF_HXKLINK, SOCK_STREAM, 0);
  unsigned char address[DataplaneHxklink::ADDRESS_LEN];
  DataplaneHxklink::BuildAddress("traceflow_oznt_hxklink", address);
  if (fd < 0 || hxku_connect(fd, reinterpret_cast<sockaddr*>(address), sizeof address) != 0) std::abort();
  uint8_t* built = BuildTfInjectRequest(kSwitchUuid, kPortALeft, kPortARight, TraceFrame());
  const std::string request(reinterpret_cast<char*>(built), TfMsgLengthOf(built));
  std::free(built);
  char buffer[4096];
  std::vector<double> times;
  for (int t = 0; t < trips; ++t) {
    const Clock::time_point start = Clock::now();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    for (int i = 0; i < 2; ++i) {
      if (!ReadFull(fd, buffer, 4)) std::abort();
      const size_t length = TfMsgLengthOf(reinterpret_cast<uint8_t*>(buffer));
      if (length < 4 || length > sizeof buffer || !ReadFull(fd, buffer + 4, length - 4)) std::abort();
    }
    times.push_back(Us(start));
  }
  hxku_close(fd);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace CfgAgent::bench;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int trips = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_ERROR;
  CfgAgent::testing::ScopedWorkers workers(1, 6);
  std::vector<double> agent, raw, ratio, all;
  // Round 0 warms both roads up, unmeasured.
  for (int r = 0; r <= rounds; ++r) {
    const std::vector<double> a = ThroughTheAgent(trips), b = RawChannel(trips);
    if (r == 0) continue;
    agent.push_back(Percentile(a, 0.5));
    raw.push_back(Percentile(b, 0.5));
    ratio.push_back(agent.back() / raw.back());
    all.insert(all.end(), a.begin(), a.end());
  }
  std::printf("traceflow: %d rounds of %d round trips each way; per round the median\n", rounds, trips);
  Header("us");
  Line("round p50", agent, raw, ratio, "ratio <= 2" + Verdict(SpreadOf(ratio).median <= 2));
  const double worst = Percentile(all, 1.0), p99 = Percentile(all, 0.99);
  std::printf("%-16s p99 %.1f us, max %.1f us of %zu rounds; goal < 10000 us%s\n", "round worst", p99, worst,
              all.size(), Verdict(worst < 10000).c_str());
  return 0;
}
