// The port-control and switch devices served by the test process, with
// the modules' record layouts and a table of ports: what a switching
// vertical reads of them.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/verticals/l2/l2_records.h"
#include "exporter/verticals/l2/tests/served_device.h"

namespace ozn::exporter::testing {

using namespace l2;

// Must stay nonzero, because PortControl reports a known port with status 0.
inline constexpr uint32_t kUnknownPortStatus = 0xbad0004;
// What both devices answer for one port id. The 16 words are 128 bytes, the size PortControl
// copies into a record.
struct Port {
  uint64_t words[16];
  MacLearningStatsReply learning;
  std::vector<PortMacEntry> macs;
};

// The port-control and switch devices as far as the vertical reads them.
class Modules {
 public:
  Modules()
      : kcp_("kcp", [this](uint32_t cmd, uint64_t arg) { return PortControl(cmd, arg); }),
        vswitch_("vswitch", [this](uint32_t cmd, uint64_t arg) { return Switch(cmd, arg); }) {}
  bool registered() const { return kcp_.registered() && vswitch_.registered(); }

  // Port `n`'s counters: word k is n * 1000 + k.
  void AddPort(const std::string& id, int n, std::vector<PortMacEntry> macs = {}) {
    Port p{};
    // For n = 3, word 5 is 3005 and the learning reply below is {3, 300, 30, 0}, so a value seen
    // in a test tells both its port and its position.
    for (int k = 0; k < 16; ++k) p.words[k] = uint64_t(n) * 1000 + k;
    p.learning = {uint32_t(n), uint64_t(n) * 100, uint64_t(n) * 10, 0};
    p.macs = std::move(macs);
    std::lock_guard<std::mutex> g(mu_);
    // Adding an id again replaces the earlier port whole.
    ports_[id] = p;
  }
  // Affects the switch device only; port-control calls go on answering.
  void FailSwitch(bool fail) { failSwitch_ = fail; }
  std::vector<uint32_t> kcpCounts() {
    std::lock_guard<std::mutex> g(mu_);
    return kcpCounts_;
  }
  std::vector<SwitchPortRequest> macTableRequests() {
    std::lock_guard<std::mutex> g(mu_);
    return macTableRequests_;
  }

 private:
  // Copies the caller's records in, fills status and counters by port id, and copies them all
  // back. An unknown port is marked in its own record while the call still returns HXK_OK, so one
  // batch can mix known and unknown ports.
  HXK_ReturnStatus PortControl(uint32_t cmd, uint64_t user) {
    PortControlArg arg{};
    if (cmd != kCmdPortStats || !ServedDevice::Read(user, &arg)) return HXK_BAD_PARAM;
    // The count is bounded before it sizes the vector and the copy.
    if (arg.count > kBatch || arg.length < arg.count * sizeof(PortStatsRecord)) return HXK_BAD_PARAM;
    std::vector<PortStatsRecord> records(arg.count);
    if (arg.count > 0 && hxk_CopyFromUser(records.data(), arg.buffer, arg.count * sizeof(PortStatsRecord)) != HXK_OK) {
      return HXK_INVALID_ADDRESS;
    }
    std::lock_guard<std::mutex> g(mu_);
    kcpCounts_.push_back(arg.count);
    for (auto& r : records) {
      // The length is capped at the field's size, so an id that fills it without a terminator is
      // not read past its end.
      auto found = ports_.find(std::string(r.zvpId, strnlen(r.zvpId, sizeof r.zvpId)));
      r.status = found == ports_.end() ? kUnknownPortStatus : 0;
      if (found != ports_.end()) std::memcpy(reinterpret_cast<uint8_t*>(&r) + kCountersAt, found->second.words, 128);
    }
    return ServedDevice::Write(arg.buffer, records.data(), uint32_t(records.size() * sizeof(PortStatsRecord)))
               ? HXK_OK
               : HXK_INVALID_ADDRESS;
  }

  HXK_ReturnStatus Switch(uint32_t cmd, uint64_t user) {
    SwitchIoctlArg arg{};
    SwitchPortRequest request{};
    if (!ServedDevice::Read(user, &arg) || arg.inLen != sizeof request || !ServedDevice::Read(arg.in, &request)) {
      return HXK_BAD_PARAM;
    }
    // Malformed calls have already got HXK_BAD_PARAM by here, and a call failed on purpose is not
    // recorded in macTableRequests_.
    if (failSwitch_) return HXK_FAILURE;
    std::lock_guard<std::mutex> g(mu_);
    auto found = ports_.find(request.portId);
    if (cmd == kCmdMacLearningStats && arg.outLen == sizeof(MacLearningStatsReply)) {
      // An unknown port gets a zeroed reply and success here, whereas the MAC table request below
      // answers HXK_NOT_FOUND.
      const MacLearningStatsReply reply = found != ports_.end() ? found->second.learning : MacLearningStatsReply{};
      return ServedDevice::Write(arg.out, &reply, sizeof reply) ? HXK_OK : HXK_INVALID_ADDRESS;
    }
    if (cmd == kCmdPortMacTable && arg.outLen == sizeof(PortMacTableReply)) {
      // Recorded before the lookup result is checked, so requests for unknown ports are listed
      // too.
      macTableRequests_.push_back(request);
      if (found == ports_.end()) return HXK_NOT_FOUND;
      auto reply = std::make_unique<PortMacTableReply>();
      reply->count = uint32_t(found->second.macs.size());
      std::copy(found->second.macs.begin(), found->second.macs.end(), reply->entry);
      return ServedDevice::Write(arg.out, reply.get(), sizeof *reply) ? HXK_OK : HXK_INVALID_ADDRESS;
    }
    return HXK_INVALID_IOCTL;
  }

  std::mutex mu_;
  std::map<std::string, Port> ports_;
  std::vector<uint32_t> kcpCounts_;
  std::vector<SwitchPortRequest> macTableRequests_;
  // Atomic because Switch reads it before taking mu_.
  std::atomic<bool> failSwitch_{false};
  // The devices come last because their callbacks use the members above: those are constructed
  // before either device exists and destroyed after both are gone.
  ServedDevice kcp_;
  ServedDevice vswitch_;
};

}  // namespace ozn::exporter::testing
