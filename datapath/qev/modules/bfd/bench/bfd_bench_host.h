// What the BFD tick benchmarks run on: a host with the core and BFD modules
// loaded and a manual clock ticked 100 ms at a time, and a portset that
// counts and drops what is sent to its uplink port "bfd-uplink". Sessions are
// made up and steady: their detection time (60 s x 50) outlasts any run, so
// their state stays although nothing answers.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "hxk/port_host.h"
#include "ozn_bfd.h"
#include "platform/hxk/host.h"

namespace ozn::bfdbench {

class BfdBenchHost {
 public:
  explicit BfdBenchHost(const std::string& name) : root_(name) {
    hxk::HostConfig config;
    config.name = name;
    config.root = root_.path();
    config.manualClock = true;
    host_ = std::make_unique<hxk::Host>(config);
    for (const char* m : {"oznt-core", "oznt-bfd"}) {
      std::string error;
      if (host_->load(m, {}, &error) != HXK_OK) {
        std::fprintf(stderr, "loading %s: %s\n", m, error.c_str());
        std::abort();
      }
    }
    for (auto& m : host_->modules())
      if (m.name == "oznt-core") owner_ = m.id;
    scope_ = std::make_unique<hxk::Host::Scope>(*host_);
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset(name, [this](hxk_PortID, hxk_PktList* list) {
      sent_ += hxk_PktListGetCount(list);
      hxk_PktListReleaseAllPkts(list);
    });
    uplink_ = sw.ConnectPort(ps_, {"bfd-uplink", true, nullptr});
  }
  ~BfdBenchHost() {
    DeleteAll();
    scope_.reset();
    host_->unloadAll();
  }

  // `n` up sessions; `fill` gives session i its addresses, header room,
  // transmit callback and user data.
  void CreateAll(size_t n, const std::function<void(size_t, BFD_SessionConfig&)>& fill) {
    BFD_GlobalWriteLock();
    for (size_t i = 0; i < n; ++i) {
      BFD_SessionConfig c{};
      c.owner = owner_;
      std::snprintf(c.name, sizeof c.name, "vtep%zu", i);
      c.status = [](uint32_t, uint32_t, uint64_t) -> HXK_ReturnStatus { return HXK_OK; };
      c.rxInterval = 60000;
      c.multiplier = 50;
      c.startUp = 1;
      fill(i, c);
      BFD_Session* s = nullptr;
      if (BFD_CreateSession(&c, &s) != HXK_OK) std::abort();
      sessions_.push_back(s);
    }
    BFD_GlobalWriteUnlock();
  }
  void DeleteAll() {
    BFD_GlobalWriteLock();
    for (auto* s : sessions_) BFD_DeleteSession(s);
    BFD_GlobalWriteUnlock();
    sessions_.clear();
  }
  void Tick() { host_->advance(std::chrono::milliseconds(100)); }

  uint64_t sent() const { return sent_; }
  hxk_PortID uplink() const { return uplink_; }
  const std::vector<BFD_Session*>& sessions() const { return sessions_; }

 private:
  ozn::testing::TempDir root_;
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  uint32_t owner_ = 0;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID uplink_ = 0;
  std::vector<BFD_Session*> sessions_;
  uint64_t sent_ = 0;
};

}  // namespace ozn::bfdbench
