// A live switch whose host is also reached through the system-information
// shell's stand-in: the tool is found both in the host's root and on the
// search path, and a test may wrap it to fail chosen calls.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "live_switch.h"

namespace switchmgmt::testing {

class ProbeSwitchTest : public LiveSwitchTest {
 protected:
  static void StartProbeHost(const std::string& portsets) {
    StartHost(portsets);
    std::filesystem::create_directories(root_ + "/bin");
    savedPath_ = std::getenv("PATH");
  }
  void SetUp() override {
    LiveSwitchTest::SetUp();
    std::filesystem::remove(root_ + "/bin/sysprobe");
    std::filesystem::create_symlink(SYSPROBE_PATH, root_ + "/bin/sysprobe");
    std::filesystem::remove(root_ + "/probe.log");
    setenv("PATH", (root_ + "/bin:" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    LiveSwitchTest::TearDown();
  }

  // The tool replaced by one that logs its arguments to probe.log, answers
  // `script` first, then hands on.
  void WrapProbe(const std::string& script) {
    const std::string path = root_ + "/bin/sysprobe";
    std::filesystem::remove(path);
    ozn::testing::WriteFile(path, "#!/bin/sh\necho \"$*\" >>" + root_ + "/probe.log\n" + script + "\nexec " SYSPROBE_PATH
                                  " \"$@\"\n");
    std::filesystem::remove(root_ + "/probe.log");
    chmod(path.c_str(), 0755);
  }
  std::string ProbeLog() {
    return std::filesystem::exists(root_ + "/probe.log") ? ozn::testing::ReadFile(root_ + "/probe.log") : "";
  }

  // What the tool prints for a node ("" and an error when there is none).
  std::string Node(const std::string& node) {
    ozn::testing::ProcessOptions o;
    o.env = {{"HXK_ROOT", root_}};
    return ozn::testing::RunProcess({SYSPROBE_PATH, "-e", "get", node}, o).out;
  }

  static inline std::string savedPath_;
};

}  // namespace switchmgmt::testing
