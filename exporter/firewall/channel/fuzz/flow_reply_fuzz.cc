// The flow channel's three device requests answered by arbitrary bytes:
// each ioctl takes the next run of the input over its request record and
// over the buffer the request hands the module, within their sizes. Whatever
// comes back, the channel reads nothing outside what it owns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fwchannel/flow_ioctl.h"

using namespace ozn::exporter;

namespace {

class FuzzedChannel : public CLumoFlowIoctlQEV {
 public:
  FuzzedChannel(const uint8_t* data, size_t size) : at_(data), left_(size) {}
  ~FuzzedChannel() override { m_fd = -1; }
  bool Open() override {
    m_fd = 100;
    return true;
  }

 protected:
  int DeviceIoctl(unsigned long command, void* record) override {
    if (left_ == 0) return -1;
    auto& rec = *static_cast<lumo_ioctl_record_*>(record);
    auto* request = reinterpret_cast<uint8_t*>(uintptr_t(rec.data));
    // Where the module is to write, as the channel asked, before the
    // answer overwrites the request itself.
    uint8_t* out = command == 15 ? reinterpret_cast<uint8_t*>(uintptr_t(
                                       reinterpret_cast<lumo_ioctl_fw_data_*>(request)->message))
                                 : data();
    uint32_t room = command == 15 ? reinterpret_cast<lumo_ioctl_fw_data_*>(request)->messageLength : capacity();
    // What was asked, before the answer overwrites it.
    const uint32_t asked = Asked(command, request, out, room);
    Take(request, rec.dataLength);
    if (command == 21 || command == 22 || command == 15) Take(out, room);
    KeepSmall(command, asked, request, out, room);
    return 0;
  }

 private:
  // Counts that size the next buffer stay small, so that a run is quick:
  // how the channel sizes buffers from them is not what is fuzzed here.
  static uint32_t Asked(unsigned long command, const uint8_t* request, const uint8_t* message, uint32_t room) {
    if (command == 22) return reinterpret_cast<const LumoFlowRequest*>(request)->operation;
    if (command == 15 && room >= kLumoMsgHeaderSize + LUMO_CMD_HDR_SIZE) {
      lumo_cmd_hdr_ head;
      memcpy(&head, message + kLumoMsgHeaderSize, sizeof head);
      return head.command;
    }
    return 0;
  }
  static void KeepSmall(unsigned long command, uint32_t asked, uint8_t* request, uint8_t* message, uint32_t room) {
    if (command == 20) {
      reinterpret_cast<LumoFilterListRequest*>(request)->count %= 8;
    } else if (command == 22) {
      auto& req = *reinterpret_cast<LumoFlowRequest*>(request);
      if (asked != kFlowCount) return;
      for (LumoFlowBlock* b : {&req.active, &req.inactive, &req.dropped}) {
        b->records %= 16;
        b->attrBytes %= 1024;
        b->totalBytes %= 8192;
      }
    } else if (command == 15 && room >= kLumoMsgHeaderSize + LUMO_CMD_HDR_SIZE) {
      uint8_t* cmd = message + kLumoMsgHeaderSize;
      const uint32_t at = asked == kRuleSetCount ? 12 : asked == kRuleCount ? 80 : 0;
      const uint32_t limit = asked == kRuleSetCount ? 3 : 2100;
      if (at == 0 || room < kLumoMsgHeaderSize + at + 4) return;
      uint32_t count;
      memcpy(&count, cmd + at, sizeof count);
      count %= limit;
      memcpy(cmd + at, &count, sizeof count);
    }
  }
  void Take(uint8_t* to, uint32_t room) {
    if (!to || room == 0 || left_ < 2) return;
    uint32_t n = std::min<uint32_t>(uint32_t(at_[0]) << 8 | at_[1], room);
    at_ += 2;
    left_ -= 2;
    n = uint32_t(std::min<size_t>(n, left_));
    memcpy(to, at_, n);
    at_ += n;
    left_ -= n;
  }
  const uint8_t* at_;
  size_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> filter(kFilterRecordSize, 0);
  strcpy(reinterpret_cast<char*>(filter.data()), "vm1.eth0");
  FuzzedChannel ch(data + 1, size - 1);
  uint8_t* records = nullptr;
  uint32_t count = 0, bytes = 0;
  switch (data[0] % 3) {
    case 0:
      if (ch.GetFilterList(&records, &count) == 0 && count) {
        volatile uint8_t last = records[size_t(count) * kFilterRecordSize - 1];
        (void)last;
      }
      break;
    case 1:
      if (ch.GetFlowRecords(filter.data(), 1 + data[0] % 64, &records, &count, &bytes) == 0 && bytes) {
        volatile uint8_t last = records[bytes - 1];
        (void)last;
      }
      break;
    default: {
      DFWRuleStatsMap stats;
      ch.GetRuleStats(filter.data(), &stats);
    }
  }
  return 0;
}
