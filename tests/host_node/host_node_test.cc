// The host node as a user starts it: scripts/start.sh on this build and a
// copy of the shipped etc/, in a network namespace the test made. The three
// daemons come up in order, answer DaemonHealth, the modules' devices exist,
// and SIGINT ends them all cleanly; a broken default ends the start with the
// daemon's own error. Root only, else skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "rpc/binding/call_observer.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::ProcessOptions;
using ozn::testing::Subprocess;
using talvor::ozn::daemon::DaemonHealth;
using talvor::ozn::daemon::EchoMsg;

// What a sanitizer or the leak check writes when it finds something.
const char* const kSanitizerMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                       "LEAK"};

class EchoAnswer : public ozn::rpc::CallObserver<EchoMsg> {
 public:
  void Next(const EchoMsg& message) override { text_ = message.msg(); }
  void CallStatus(const ozn::rpc::Status& status) override { done_.set_value(status.ok()); }
  // The echoed text, "" when the call failed or was not answered.
  std::string Wait() {
    auto done = done_.get_future();
    return done.wait_for(20s) == std::future_status::ready && done.get() ? text_ : "";
  }

 private:
  std::string text_;
  std::promise<bool> done_;
};

// What DaemonHealth's Echo at `endpoint`, from inside the namespace, answers.
std::string EchoFrom(const ozn::testing::NetNamespace& ns, const std::string& endpoint) {
  std::string answer, why;
  const bool entered = ns.RunInside(
      [&] {
        boost::property_tree::ptree noSignals;
        noSignals.put("provider.stop_on_signals", "false");
        ozn::AsioOznProvider client(noSignals);
        client.RunAsync(2);
        {
          ozn::rpc::StubFactory stubs(client.rpc(), client.dispatcher(), client.timers());
          std::promise<boost::optional<DaemonHealth::Stub>> created;
          stubs.create<DaemonHealth::Stub>(
              "host-node-test", endpoint,
              [&](const boost::optional<DaemonHealth::Stub>& stub, ozn::rpc::StubCreationStatus) {
                created.set_value(stub);
              });
          auto future = created.get_future();
          if (future.wait_for(30s) == std::future_status::ready) {
            if (auto stub = future.get()) {
              EchoMsg ping;
              ping.set_msg("ping " + endpoint);
              EchoAnswer echo;
              stub->Echo(ping, &echo);
              answer = echo.Wait();
            }
          }
        }
        client.StopAndWait();
      },
      &why);
  return entered ? answer : "cannot enter the namespace: " + why;
}

class HostNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the node needs root and taps";
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("node", &why);
    if (!ns_) GTEST_SKIP() << why;
    std::filesystem::copy(OZN_SOURCE_DIR "/etc", etc(), std::filesystem::copy_options::recursive);
  }

  std::string etc() const { return dir_.file("etc"); }
  std::string run() const { return dir_.file("run"); }
  std::string Logs() const {
    std::string all;
    for (const char* name : {"store-server", "hxkhost", "realizerd"})
      all += ozn::testing::ReadFileIfAny(run() + "/logs/" + name + ".log");
    return all;
  }
  void Edit(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = ozn::testing::ReadFile(etc() + "/" + file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file << " has no " << from;
    ozn::testing::WriteFile(etc() + "/" + file, text.replace(at, from.size(), to));
  }
  std::unique_ptr<Subprocess> Start() {
    ProcessOptions po;
    po.merge_stderr = true;
    return std::make_unique<Subprocess>(
        std::vector<std::string>{"bash", OZN_SOURCE_DIR "/scripts/start.sh", "--no-setup", "--build-dir",
                                 OZN_BUILD_DIR, "--run-dir", run(), "--etc", etc(), "--netns", ns_->name()},
        po);
  }

  ozn::testing::TempDir dir_{"host-node"};
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
};

TEST_F(HostNodeTest, RunsOnTheShippedConfigurationAndStopsInReverseOrderOnSigint) {
  auto node = Start();
  ASSERT_TRUE(node->WaitForOutput("The host node runs", 240s)) << node->out() << Logs();
  EXPECT_EQ(EchoFrom(*ns_, "tcp://127.0.0.1:2480"), "ping tcp://127.0.0.1:2480") << "store-server";
  EXPECT_EQ(EchoFrom(*ns_, "tcp://127.0.0.1:4097"), "ping tcp://127.0.0.1:4097") << "realizerd";
  // A device of each module that has one.
  for (const char* device : {"ozn_gnl2", "ozn-spf", "vswitch", "fc", "kcp", "ipfix", "latency", "quillan"}) {
    EXPECT_TRUE(std::filesystem::exists(run() + "/hxk/dev/" + device)) << device << ": " << node->out();
  }

  node->Kill(SIGINT);
  ASSERT_TRUE(node->Wait(180s)) << node->out();
  EXPECT_EQ(node->exit_code(), 0) << node->out() << Logs();
  const std::string& out = node->out();
  const size_t agent = out.find("realizerd stopped (status 0)"), host = out.find("hxkhost stopped (status 0)"),
               store = out.find("store-server stopped (status 0)");
  ASSERT_NE(store, std::string::npos) << out;
  EXPECT_LT(agent, host) << out;
  EXPECT_LT(host, store) << out;
  const std::string logs = Logs();
  for (const char* mark : kSanitizerMarks) EXPECT_EQ(logs.find(mark), std::string::npos) << mark << "\n" << logs;
}

// Each broken default stops the start with the failing daemon's own words,
// and the daemons started before it are stopped cleanly.
TEST_F(HostNodeTest, ABrokenDefaultEndsTheStartWithTheDaemonsOwnError) {
  struct Case {
    const char *file, *from, *to;
    std::vector<std::string> lines;
  } cases[] = {
      {"host.yaml",
       "  - oznt-fc\n",
       "",
       {"hxkhost ended with status 1 before it was ready", "of module oznt-fc, not loaded",
        "store-server stopped (status 0)"}},
      {"realizerd.xml",
       "<hxklink><path>kcp_hxklink</path></hxklink>",
       "",
       {"realizerd ended with status 255 before it was ready", "No such node (hxklink.path)",
        "hxkhost stopped (status 0)", "store-server stopped (status 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(etc());
    std::filesystem::copy(OZN_SOURCE_DIR "/etc", etc(), std::filesystem::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(Edit(c.file, c.from, c.to));
    auto node = Start();
    ASSERT_TRUE(node->Wait(240s)) << "the start hangs:\n" << node->out();
    EXPECT_EQ(node->exit_code(), 1) << node->out();
    for (const std::string& line : c.lines)
      EXPECT_NE(node->out().find(line), std::string::npos) << line << "\n" << node->out();
  }
}

// --help of every program the node runs prints its usage and nothing else.
TEST(ProgramsTest, HelpPrintsTheUsage) {
  struct Case {
    const char* program;
    const char* usage;
    int status;
  } cases[] = {
      {STORE_SERVER_PATH, "store-server (build: 4294967295)\n\nOther options:\n", 0},
      {HXKHOST_PATH, "usage: hxkhost --config host.yaml\n", 0},
      {OZN_LAB_PATH, "usage: ozn-lab up\n", 0},
      // The agent's one option is -c; anything else gets its usage line.
      {REALIZERD_PATH, "Usage: " REALIZERD_PATH " [-c configFile]\n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ozn::testing::ProcessResult r = ozn::testing::RunProcess({c.program, "--help"});
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_EQ((r.out + r.err).find(c.usage), 0u) << r.out << r.err;
    EXPECT_EQ(r.err.find("unrecognized"), std::string::npos) << r.err;
  }
}

}  // namespace
