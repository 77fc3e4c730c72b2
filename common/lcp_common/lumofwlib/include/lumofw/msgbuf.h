// Message buffers: a message is the 20-byte header and the commands after
// it; callers hold the body pointer, just past the header. The buffer object
// owns no message in use, only the sequence counter every new header takes
// and one released message kept for reuse.
#pragma once

#include <cstdint>
#include <memory>

#include "lumofw/fw_records.h"
#include "lumofw/locks.h"

namespace LumoFirewall {

typedef int FWMsgBufType_t;

class CLumoFWMsgBuf {
 public:
  virtual ~CLumoFWMsgBuf() = default;
  virtual bool getBuffer(void** body, unsigned size) = 0;
  virtual bool releaseBuffer(void* body) = 0;
  virtual bool resetBuffer(void* body) = 0;
  virtual bool validateBuffer(void* body, unsigned size) = 0;
  virtual bool getMessage(void* body, unsigned size, void** message, unsigned* messageLength) = 0;
  virtual bool addCommand(void* body, unsigned length) = 0;
};

class CLumoFWSimpleMsgBuf : public CLumoFWMsgBuf {
 public:
  CLumoFWSimpleMsgBuf();
  ~CLumoFWSimpleMsgBuf() override;
  void initMsgHeader(lumo_msg_hdr_* header);
  bool getBuffer(void** body, unsigned size) override;
  bool releaseBuffer(void* body) override;
  bool resetBuffer(void* body) override;
  bool validateBuffer(void* body, unsigned size) override;
  bool getMessage(void* body, unsigned size, void** message, unsigned* messageLength) override;
  bool addCommand(void* body, unsigned length) override;

 private:
  // The largest released message of at least kSpareMin bytes (up to
  // kSpareMax), taken again by the next request it fits well: a filter's
  // rule set is megabytes, and fresh memory for it is faulted in page by
  // page on every command.
  static constexpr size_t kSpareMin = 64 * 1024;
  static constexpr size_t kSpareMax = 64 * 1024 * 1024;
  uint8_t* takeSpare(size_t need);
  void keepOrFree(uint8_t* message);

  Locks::Mutex mutex_;
  uint32_t sequence_ = 0;
  uint8_t* spare_ = nullptr;
  size_t spareSize_ = 0;
};

class CLumoFWMsgBufFactory {
 public:
  static CLumoFWMsgBuf* newMsgBuf(FWMsgBufType_t type);
};

inline lumo_msg_hdr_* HeaderOf(void* body) {
  return reinterpret_cast<lumo_msg_hdr_*>(static_cast<uint8_t*>(body) - LUMO_MSG_HDR_SIZE);
}

}  // namespace LumoFirewall
