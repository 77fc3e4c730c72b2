#define LUMOFW_UNIT "LumoFWSimpleMsgBuf"
#include "lumofw/msgbuf.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWSimpleMsgBuf::CLumoFWSimpleMsgBuf() { LUMOFW_DEBUG(kLogMsgbuf, 0, "created simple message buffer\n"); }

CLumoFWSimpleMsgBuf::~CLumoFWSimpleMsgBuf() {
  std::free(spare_);
  LUMOFW_DEBUG(kLogMsgbuf, 0, "destroyed simple message buffer\n");
}

// A small request leaves the spare to the large one that usually follows.
uint8_t* CLumoFWSimpleMsgBuf::takeSpare(size_t need) {
  if (need < kSpareMin) return nullptr;
  Locks::ScopedLock hold(mutex_);
  if (spare_ == nullptr || spareSize_ < need || spareSize_ / 2 > need) return nullptr;
  uint8_t* message = spare_;
  spare_ = nullptr;
  spareSize_ = 0;
  return message;
}

void CLumoFWSimpleMsgBuf::keepOrFree(uint8_t* message) {
  const size_t size = malloc_usable_size(message);
  if (size >= kSpareMin && size <= kSpareMax) {
    Locks::ScopedLock hold(mutex_);
    if (size > spareSize_) {
      // A stale release of the kept message fails validation.
      std::memset(message, 0, sizeof(lumo_msg_hdr_::signature));
      std::swap(message, spare_);
      spareSize_ = size;
    }
  }
  std::free(message);
}

void CLumoFWSimpleMsgBuf::initMsgHeader(lumo_msg_hdr_* header) {
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->signature, "LUMO", 4);
  header->major = LUMO_MSG_MAJOR;
  header->minor = LUMO_MSG_MINOR;
  header->category = LUMO_MSG_CATEGORY_FIREWALL;
  Locks::ScopedLock hold(mutex_);
  header->sequence = sequence_++;
}

bool CLumoFWSimpleMsgBuf::getBuffer(void** body, unsigned size) {
  if (body == nullptr) return false;
  if (size > UINT32_MAX - LUMO_MSG_HDR_SIZE) {
    LUMOFW_DEBUG(kLogMsgbuf, 1, "requested buffer size %u is too large\n\n", size);
    return false;
  }
  const size_t need = size_t(size) + LUMO_MSG_HDR_SIZE;
  uint8_t* message = takeSpare(need);
  if (message == nullptr) message = static_cast<uint8_t*>(std::malloc(need));
  if (message == nullptr) {
    LUMOFW_LOG(kLogWarning, "failed to get message buffer of size %u\n\n", size);
    return false;
  }
  initMsgHeader(reinterpret_cast<lumo_msg_hdr_*>(message));
  *body = message + LUMO_MSG_HDR_SIZE;
  LUMOFW_DEBUG(kLogMsgbuf, 1, "allocated message buffer: [%u].\n", size);
  return true;
}

bool CLumoFWSimpleMsgBuf::addCommand(void* body, unsigned length) {
  lumo_msg_hdr_* h = HeaderOf(body);
  h->count++;
  h->bodyLength += length;
  return true;
}

bool CLumoFWSimpleMsgBuf::validateBuffer(void* body, unsigned size) {
  if (body == nullptr) {
    LUMOFW_LOG(kLogWarning, "attempt to validate a null message buffer\n");
    return false;
  }
  LUMOFW_DEBUG(kLogMsgbuf, 1, "validating message buffer [%u].\n", size);
  const lumo_msg_hdr_* h = HeaderOf(body);
  if (std::memcmp(h->signature, "LUMO", 4) != 0 || h->major != LUMO_MSG_MAJOR ||
      h->category != LUMO_MSG_CATEGORY_FIREWALL) {
    LUMOFW_LOG(kLogWarning, "message buffer [%u] has a bad signature\n", size);
    return false;
  }
  if (size != 0 && h->bodyLength != size) {
    LUMOFW_LOG(kLogWarning, "message buffer [%u] has a bad size\n", size);
    return false;
  }
  return true;
}

bool CLumoFWSimpleMsgBuf::getMessage(void* body, unsigned size, void** message, unsigned* messageLength) {
  LUMOFW_DEBUG(kLogMsgbuf, 1, "getting message from message buffer [%u]\n", size);
  if (!validateBuffer(body, size)) return false;
  *message = HeaderOf(body);
  *messageLength = size + LUMO_MSG_HDR_SIZE;
  return true;
}

bool CLumoFWSimpleMsgBuf::resetBuffer(void* body) {
  if (!validateBuffer(body, 0)) return false;
  lumo_msg_hdr_* h = HeaderOf(body);
  LUMOFW_DEBUG(kLogMsgbuf, 1, "reset message buffer of %u cmds and %u bytes.\n", unsigned(h->count),
               unsigned(h->bodyLength));
  h->bodyLength = 0;
  h->count = 0;
  return true;
}

bool CLumoFWSimpleMsgBuf::releaseBuffer(void* body) {
  if (!validateBuffer(body, 0)) return false;
  lumo_msg_hdr_* h = HeaderOf(body);
  LUMOFW_DEBUG(kLogMsgbuf, 1, "released message buffer [%u].\n", unsigned(h->bodyLength));
  keepOrFree(reinterpret_cast<uint8_t*>(h));
  return true;
}

CLumoFWMsgBuf* CLumoFWMsgBufFactory::newMsgBuf(FWMsgBufType_t type) {
  if (type != 0) throw CUnknownMsgBufTypeException(type);
  return new CLumoFWSimpleMsgBuf();
}

}  // namespace LumoFirewall
