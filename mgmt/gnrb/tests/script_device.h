// A router device served by the test process itself, for what the live
// module never answers: it keeps every request it is sent and replies with
// the bytes (or the status) the test sets, so request layouts and malformed
// replies can be checked through the library's real device path.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "hxk/chardev.h"
#include "ozn_ioctl_data.h"

namespace gnrbtest {

struct Sent {
  uint32_t command;
  GnrIoctlData arg;
  std::vector<uint8_t> in;
};

class ScriptDevice {
 public:
  explicit ScriptDevice(const char* name) {
    self_ = this;
    registered_ = hxk_CharDevRegister(1, name, &kOps, nullptr, 0, &dev_) == HXK_OK;
  }
  ~ScriptDevice() {
    if (registered_) hxk_CharDevUnregister(dev_);
    self_ = nullptr;
  }
  bool registered() const { return registered_; }

  // The next replies: their bytes, cut to the caller's buffer, or a failure
  // status with an optional text written as the failure-text commands do.
  void Reply(std::vector<uint8_t> bytes) { Set(HXK_OK, std::move(bytes)); }
  void Fail(HXK_ReturnStatus status, std::vector<uint8_t> text = {}) { Set(status, std::move(text)); }
  // Replies for the commands in turn; the last stays.
  void ReplyEach(std::vector<std::vector<uint8_t>> replies) {
    std::lock_guard<std::mutex> g(mu_);
    queue_ = std::move(replies);
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }

 private:
  void Set(HXK_ReturnStatus status, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    queue_ = {std::move(bytes)};
  }

  static HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
    return self_->Serve(cmd, userArg, result);
  }

  HXK_ReturnStatus Serve(uint32_t cmd, uint64_t userArg, int32_t* result) {
    Sent s{cmd, {}, {}};
    if (HXK_ReturnStatus st = hxk_CopyFromUser(&s.arg, userArg, sizeof s.arg); st != HXK_OK) return st;
    s.in.resize(s.arg.dataInLen);
    if (!s.in.empty() && hxk_CopyFromUser(s.in.data(), s.arg.dataInPtr, s.arg.dataInLen) != HXK_OK) {
      return HXK_INVALID_ADDRESS;
    }
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(s);
    std::vector<uint8_t> reply = queue_.empty() ? std::vector<uint8_t>{} : queue_.front();
    if (queue_.size() > 1) queue_.erase(queue_.begin());
    const uint32_t n = reply.size() < s.arg.dataOutLen ? uint32_t(reply.size()) : s.arg.dataOutLen;
    if (n > 0 && hxk_CopyToUser(s.arg.dataOutPtr, reply.data(), n) != HXK_OK) return HXK_INVALID_ADDRESS;
    *result = status_ == HXK_OK ? 0 : -1;
    if (status_ != HXK_OK) return status_;
    s.arg.dataOutLen = n;
    return hxk_CopyToUser(userArg, &s.arg, sizeof s.arg);
  }

  static constexpr hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};
  static inline ScriptDevice* self_ = nullptr;
  hxk_CharDev dev_ = nullptr;
  bool registered_ = false;
  std::mutex mu_;
  HXK_ReturnStatus status_ = HXK_OK;
  std::vector<std::vector<uint8_t>> queue_;
  std::vector<Sent> sent_;
};

}  // namespace gnrbtest
