// The channels that stay in the process: file, memory and the caller's own.
#define LUMOFW_UNIT "LumoFWIOChannel"
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWIOChannelFile::CLumoFWIOChannelFile(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw CCannotOpenFileException(path, strerror(errno));
}

CLumoFWIOChannelFile::~CLumoFWIOChannelFile() { ::close(fd_); }

namespace {

void WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      throw CIoctlException(strerror(e), e);
    }
    p += n;
    length -= size_t(n);
  }
}

}  // namespace

FWStatus_t CLumoFWIOChannelFile::sendIOCTL(marrow_port_* port, void* message, unsigned length, void*) {
  if (port != nullptr) WriteAll(fd_, port, sizeof *port);
  WriteAll(fd_, message, length);
  return FW_STATUS_OK;
}

FWStatus_t CLumoFWIOChannelMemory::sendIOCTL(marrow_port_* port, void* message, unsigned length, void*) {
  unsigned long needed = (unsigned long)length + (port != nullptr ? sizeof *port : 0);
  if (needed > capacity_) throw COutOfMemoryException(long(needed));
  validateMessage(message, length);
  unsigned char* at = memory_;
  if (port != nullptr) {
    std::memcpy(at, port, sizeof *port);
    at += sizeof *port;
  }
  std::memcpy(at, message, length);
  return FW_STATUS_OK;
}

CLumoFWIOChannelGeneric::CLumoFWIOChannelGeneric(const FWLibGenericIO_* ops, void* initArgument, void** contextOut) {
  if (ops == nullptr) throw CUnsupportedException("invalid generic io ops");
  if (ops->request == nullptr) throw CUnsupportedException("invalid generic io request function");
  if (ops->init == nullptr) throw CUnsupportedException("invalid generic io init function");
  if (ops->exit == nullptr) throw CUnsupportedException("invalid generic io exit function");
  ops_ = *ops;
  if (ops_.init(initArgument, &context_) != 0) throw CUnsupportedException("failed to initialize generic io channel");
  if (contextOut != nullptr) *contextOut = context_;
}

CLumoFWIOChannelGeneric::~CLumoFWIOChannelGeneric() { ops_.exit(context_); }

FWStatus_t CLumoFWIOChannelGeneric::sendIOCTL(marrow_port_*, void* message, unsigned length, void* argument) {
  FWStatus_t r = ops_.request(context_, message, length, argument);
  if (r != 0) {
    throw CIoctlException(FormatText("failed to write message to generic io: %s", FW_StatusToString(r)), errno);
  }
  return FW_STATUS_OK;
}

}  // namespace LumoFirewall
