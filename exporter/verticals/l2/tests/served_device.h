// A character device served by the test process itself, standing where a
// module's device is: the code under test reaches it through the platform's
// ordinary open and ioctl, and the handler answers with the module's
// record layouts. Several may be served at once.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/testing/temp_dir.h"
#include "hxk/chardev.h"

namespace ozn::exporter::testing {

class ServedDevice {
 public:
  // Runs inside the device's ioctl: the command and the caller's argument
  // address, to be read and written with the copy helpers below.
  using Handler = std::function<HXK_ReturnStatus(uint32_t cmd, uint64_t userArg)>;

  ServedDevice(const char* name, Handler handler) : handler_(std::move(handler)) {
    registered_ = hxk_CharDevRegister(1, name, &kOps, nullptr, reinterpret_cast<uint64_t>(this), &dev_) == HXK_OK;
  }
  ~ServedDevice() {
    if (registered_) hxk_CharDevUnregister(dev_);
  }
  ServedDevice(const ServedDevice&) = delete;
  ServedDevice& operator=(const ServedDevice&) = delete;
  bool registered() const { return registered_; }

  template <typename T>
  static bool Read(uint64_t user, T* out) {
    return hxk_CopyFromUser(out, user, sizeof(T)) == HXK_OK;
  }
  static bool ReadBytes(uint64_t user, uint32_t len, std::vector<uint8_t>* out) {
    out->resize(len);
    return len == 0 || hxk_CopyFromUser(out->data(), user, len) == HXK_OK;
  }
  static bool Write(uint64_t user, const void* from, uint32_t len) {
    return len == 0 || hxk_CopyToUser(user, from, len) == HXK_OK;
  }

 private:
  static HXK_ReturnStatus Ioctl(hxk_CharDevFile* file, uint32_t cmd, uint64_t userArg, int32_t* result) {
    auto* self = reinterpret_cast<ServedDevice*>(file->devPriv);
    const HXK_ReturnStatus st = self->handler_(cmd, userArg);
    *result = st == HXK_OK ? 0 : -1;
    return st;
  }

  static constexpr hxk_CharDevOps kOps = {nullptr, nullptr, Ioctl, nullptr};
  Handler handler_;
  hxk_CharDev dev_ = nullptr;
  bool registered_ = false;
};

// A suite whose devices live under a root of its own.
class ServedDeviceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new ozn::testing::TempDir("served-devices");
    setenv("HXK_ROOT", root_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete root_;
    unsetenv("HXK_ROOT");
  }

 private:
  static inline ozn::testing::TempDir* root_ = nullptr;
};

}  // namespace ozn::exporter::testing
