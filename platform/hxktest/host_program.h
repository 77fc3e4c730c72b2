// An hxkhost program of its own for a test or benchmark: the host file is
// written to a fresh folder, the program started and waited for until ready,
// and on Stop (or destruction) ended with SIGTERM, which must find it well.
// Its stderr goes to a file in that folder, so a chatty module never blocks
// the host on a full pipe.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace hxk::test {

class HostProgram {
 public:
  // `config` is the host file after its root line; `program` hxkhost's path.
  HostProgram(const std::string& program, const std::string& config, const std::string& name = "hxkhost")
      : dir_(name), root_(dir_.file("root")) {
    ozn::testing::WriteFile(dir_.file("host.yaml"), "root: " + root_ + "\n" + config);
    ozn::testing::ProcessOptions options;
    options.stderr_path = dir_.file("host.err");
    host_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{program, "--config", dir_.file("host.yaml")}, options);
    ready_ = host_->WaitForOutput("hxkhost ready", std::chrono::seconds(60));
  }
  ~HostProgram() { Stop(); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  bool ready() const { return ready_; }
  const std::string& root() const { return root_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string err() const { return ozn::testing::ReadFileIfAny(dir_.file("host.err")); }

  // True when the host ended by itself with status 0.
  bool Stop() {
    if (!host_) return stopped_;
    host_->Kill(SIGTERM);
    stopped_ = host_->Wait(std::chrono::seconds(60)) && host_->exit_code() == 0;
    error_ = err();
    host_.reset();
    return stopped_;
  }
  const std::string& stopError() const { return error_; }

 private:
  ozn::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<ozn::testing::Subprocess> host_;
  bool ready_ = false;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace hxk::test
