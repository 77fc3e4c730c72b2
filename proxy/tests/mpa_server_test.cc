// The MPA server's start-up: the build number from the issue file, and the
// waits for the node's uuid and the hub file, after which the engine runs
// in this process.
#include "proxy/mpa/mpa.h"

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/mpa/voz_config_manager.h"
#include "proxy/mpa/voz_connection_manager.h"
#include "proxy/tests/proxy_test_support.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;
using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::WriteFile;

TEST(MpaServer, BuildNumberOfTheIssueFile) {
  ::ozn::testing::TempDir dir("proxy-mpa-issue");
  // The build is the sixth number of the version: 3.0.0.0.0.12345678 gives 12345678. The version
  // whose fifth number is 1 gives -1, while a missing version line, an empty sixth number and a
  // missing file give 0.
  const struct {
    const char* content;  // nullptr: no file
    int32_t build;
  } cases[] = {
      {"version: 3.0.0.0.0.12345678\nnode-type: ozn-skygate\n", 12345678},
      {"version: 3.0.0.0.1.5\n", -1},
      {"node-type: ozn-skygate\n", 0},
      {"version: 3.0.0.0.0.\n", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    const std::string path = dir.file("issue");
    ::unlink(path.c_str());
    // The previous case's file was unlinked first, so the nullptr case finds no file instead of
    // reading the content left by the case before it.
    if (c.content) WriteFile(path, c.content);
    EXPECT_EQ(MPA::ReadBuildNumber(path), c.build);
  }
  AsioOznProvider provider(NoSignals());
  auto config = std::make_shared<VozConfigManager>(dir.file("absent.xml"));
  MPA refused(provider, nullptr, "", nullptr, config, 0, "");
  WriteFile(dir.file("other"), "version: 3.0.0.0.1.5\n");
  // The paths are set before Init so that it judges this issue file. The version that gave -1
  // above makes Init return false, whereas the next test has no issue file at all and its Init
  // succeeds.
  refused.set_files({dir.file("other"), dir.file("host-cfg.xml")});
  EXPECT_FALSE(refused.Init("tcp://127.0.0.1:1", false));
}

// The node's uuid and the hub file both come after the start: the server
// waits for each and then runs the engine here, without ending the process.
TEST(MpaServer, ALateHubFileStartsTheEngineInProcess) {
  ::ozn::testing::TempDir dir("proxy-mpa-late");
  net::testing::CertFactory certs(dir);
  auto host = certs.Make("host", nullptr, -60, 3600);
  AsioOznProvider provider(NoSignals());
  provider.RunAsync(1);
  const std::string hubs = dir.file("appliance-info.xml");
  auto config = std::make_shared<VozConfigManager>(hubs);
  // The hub file must still be absent here, or the wait for it would not be exercised.
  ASSERT_FALSE(config->CheckForConfig());
  auto connection = std::make_shared<VozConnectionManager>(provider, host.key_path, host.cert_path);
  ::ozn::testing::LogCapture log;
  {
    MPA mpa(provider, connection, "", nullptr, config, 0, "");
    mpa.set_files({dir.file("issue"), dir.file("host-cfg.xml")});
    ASSERT_TRUE(mpa.Init("tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort()), false));
    mpa.Start();
    // The uuid is written after the log shows that the wait has begun, so the server has to notice
    // a file that appears later. The hub file below follows the same order.
    ASSERT_TRUE(log.WaitFor("MPA: Waiting for node uuid in " + dir.file("host-cfg.xml")));
    WriteFile(dir.file("host-cfg.xml"), "<config><uuid>00000000-0000-0000-0000-0000000000ee</uuid></config>");
    ASSERT_TRUE(log.WaitFor("Found UUID 00000000-0000-0000-0000-0000000000ee", 1, 20s));
    ASSERT_TRUE(log.WaitFor("MPA: Check for VOZ config in the config file."));
    WriteFile(hubs,
              "<appliance-info><appliance-proxies><appliance-proxy><uuid>00000000-0000-0000-0000-000000000101</uuid>"
              "<ip>127.0.0.1</ip><port>1</port></appliance-proxy></appliance-proxies></appliance-info>");
    // Start has long returned by now, so the engine is made in the background and has to be polled
    // for; it becomes non-null after the hub file is written.
    ASSERT_TRUE(::ozn::testing::Eventually([&] { return mpa.engine() != nullptr; }, 20s));
    EXPECT_NE(log.Text().find("MPA: VOZ config successfully retrieved. Continuing execution."), std::string::npos);
    EXPECT_TRUE(log.WaitFor("ForwardingEngine: State transition 'INIT' -> 'PENDING'"));
    mpa.Stop();
    EXPECT_EQ(mpa.engine(), nullptr);
  }
  // Stop is called on the log after the block, so lines from the MPA's destruction count too. The
  // connection manager and the provider, which the MPA was given, are stopped once it is gone.
  EXPECT_NE(log.Stop().find("MPA interrupted"), std::string::npos);
  connection->Stop();
  provider.StopAndWait();
}

}  // namespace
}  // namespace ozn::mpa
