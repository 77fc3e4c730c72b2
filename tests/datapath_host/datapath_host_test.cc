// hxkhost with the first datapath modules (core, live upgrade, traceflow, BFD): they load in
// order, show their devices and channels, and SIGTERM unloads them in reverse
// with a clean exit (the host's own state outlives the last module).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "platform/hxktest/admin_client.h"

namespace {

TEST(DatapathHost, DefaultModulesLoadServeAndUnloadInReverse) {
  ozn::testing::TempDir dir("datapath-host");
  const std::string root = dir.file("hxk");
  // The order of the modules list is the load order, which the "modules" reply below repeats.
  ozn::testing::WriteFile(dir.file("host.yaml"), "name: host-1\nroot: " + root +
                                                     "\npcpus: 4\nmachineMemory: 32G\n"
                                                     "modulePath: [" HXK_MODULE_DIR "]\n"
                                                     "modules: [oznt-core, oznt-rtm, oznt-traceflow, oznt-bfd]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();

  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  EXPECT_EQ(admin.Ask("modules"), "ok oznt-core oznt-rtm oznt-traceflow oznt-bfd");
  // The other modules are still loaded, so the core must refuse to go. Just the start of the reply
  // is compared, as more text may follow the status.
  EXPECT_EQ(admin.Ask("unload oznt-core").rfind("error HXK_BUSY", 0), 0u);
  for (const char* path : {"dev/rtm", "dev/ozn_bfd.15945993", "hxklink/traceflow_oznt_hxklink"}) {
    EXPECT_TRUE(std::filesystem::exists(root + "/" + path)) << path;
  }

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  // No signal and exit code 0 together mean that the program handled SIGTERM and ended by itself,
  // instead of being killed by it.
  EXPECT_EQ(host.signal(), 0) << host.err();
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  const std::string& log = host.err();
  // Each unload message must stand further into the log than the one before it, so the list below
  // is the load order backwards. The log is complete here because the program has already ended.
  size_t previous = 0;
  for (const char* module : {"oznt-bfd", "oznt-traceflow", "oznt-rtm", "oznt-core"}) {
    const size_t at = log.find(std::string("Module ") + module + " unloaded");
    ASSERT_NE(at, std::string::npos) << module << "\n" << log;
    EXPECT_GT(at, previous) << module;
    previous = at;
  }
  // The closing line is looked for on stdout, the unload messages above on stderr.
  EXPECT_NE(host.out().find("hxkhost stopped"), std::string::npos) << host.out();
}

}  // namespace
