// The engine on a host of its own for the fuzzers: one filter, a manual
// clock, and inputs read as a run of frames through the filter entry.
//
// A frame record is
//   byte 0    bit 0: direction (0 out, 1 in); bit 1: no state;
//             bits 2-7: milliseconds x 100 the clock moves first
//   bytes 1-2 frame length, little endian (cut to what the input holds)
//   then the frame, from its Ethernet header on.
// A record of length 0 stands for a rule change: the filter's generation
// moves on, so every state is evaluated again by its next packet.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "platform/hxk/host.h"

namespace lumo::fuzzing {

// Calls fn(control byte, frame, length) for each frame record of an input.
template <typename Fn>
void ForEachFrameRecord(const uint8_t* data, size_t size, Fn&& fn) {
  while (size >= 3) {
    uint8_t ctl = data[0];
    size_t length = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (length > size) length = size;
    fn(ctl, data, length);
    data += length;
    size -= length;
  }
}

class FuzzEngine {
 public:
  // Made once and never destroyed: by the time exit handlers run the
  // platform's thread context is gone.  Only the directory is removed then.
  static FuzzEngine* Make() { return new FuzzEngine; }

  pfi_kif* kif() { return PFKif(glue_); }
  pf_filter_glue* glue() { return glue_; }

  // Feeds the frame records.
  void Frames(const uint8_t* data, size_t size) {
    ForEachFrameRecord(data, size, [this](uint8_t ctl, const uint8_t* frame, size_t length) {
      if (ctl >> 2) host_->advance(std::chrono::milliseconds(100 * (ctl >> 2)));
      // A port hands over no empty frames; an empty record changes the rules.
      if (length) {
        testing::SendFrame(glue_, frame, length, ctl & 1 ? PF_IN : PF_OUT, (ctl >> 1) & 1);
      } else {
        pfi_kif_inc_ruleset_gen(kif());
      }
    });
  }

  void Advance(int seconds) { host_->advance(std::chrono::seconds(seconds)); }

  // Every state goes, so one input does not lean on the ones before.  (The
  // clock only moves forward: years of fuzzing would overflow it if every
  // input waited for the longest timeout.)
  void Reset() {
    rw_wlock(&pf_task_lock);
    pf_drain_states(kif());
    rw_wunlock(&pf_task_lock);
    host_->clearLog();
  }

 private:
  FuzzEngine() {
    static char dir[] = "/tmp/lumo-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    hxk::HostConfig config;
    config.name = "fuzz-host";
    config.root = dir;
    config.manualClock = true;
    config.seed = 1;
    config.buildType = "DEBUG";  // small shared tables
    host_ = std::make_unique<hxk::Host>(config);
    LumoStartParams p;
    p.purgeWorld = false;
    if (LumoStart(p) != HXK_OK) abort();
    if (PFRegisterFilter(&glue_, "nic-0123456789", nullptr, 1) != HXK_OK) abort();
  }

  std::unique_ptr<hxk::Host> host_;
  pf_filter_glue* glue_ = nullptr;
};

}  // namespace lumo::fuzzing
