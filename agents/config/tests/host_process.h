// A real hxkhost in another process, with the agent's test module serving
// one hxklink channel and the platform's test device, under a private root
// that this process's libhxkuser calls use too ($HXK_ROOT).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent::testing {

class HostProcess {
 public:
  static constexpr const char* CHANNEL = "cfgagent-test";

  // `moreModules`: further entries of the module list, as YAML lines.
  explicit HostProcess(const std::string& moreModules = "") : dir_("cfgagent-host") {
    root_ = dir_.file("root");
    ::setenv("HXK_ROOT", root_.c_str(), 1);
    ozn::testing::WriteFile(dir_.file("host.yaml"), "root: " + root_ +
                                                        "\n"
                                                        "modulePath: [" HXK_TEST_MODULE_DIR "]\n"
                                                        "modules:\n"
                                                        "  - name: tmod_cfglink\n"
                                                        "    params: [Channel=" +
                                                        std::string(CHANNEL) +
                                                        "]\n"
                                                        "  - tmod_chardev\n" +
                                                        moreModules);
  }
  ~HostProcess() { Kill(SIGTERM); }

  // Starts it and waits until it serves; false (with its output) otherwise.
  bool Start(std::string* why = nullptr) {
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir_.file("host.yaml")});
    bool ready = host_->WaitForOutput("hxkhost ready", std::chrono::seconds(30));
    if (!ready && why) *why = host_->out() + host_->err();
    return ready;
  }
  void Kill(int sig) {
    if (!host_) return;
    host_->Kill(sig);
    host_->Wait(std::chrono::seconds(30));
    host_.reset();
  }
  const std::string& root() const { return root_; }

 private:
  ozn::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<ozn::testing::Subprocess> host_;
};

}  // namespace CfgAgent::testing
