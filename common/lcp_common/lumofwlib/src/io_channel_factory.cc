// Building a channel from its type and parameter list, and the field dump of
// a message.
#define LUMOFW_UNIT "LumoFWIOChannel"
#include <cstdarg>
#include <cstring>

#include "lumofw/devices.h"
#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWIOChannel* CLumoFWIOChannelFactory::newIOChannel(int type, ...) {
  va_list args;
  va_start(args, type);
  CLumoFWIOChannel* channel = nullptr;
  try {
    switch (type) {
      case FW_IO_IOCTL:
        channel = new CLumoFWIOChannelIOCTL(CLumoFWIoctl::GetInstance()->fd());
        break;
      case FW_IO_SOCKET:
      case FW_IO_GRICOM: {
        const char* address = va_arg(args, const char*);
        const char* port = va_arg(args, const char*);
        channel = new CLumoFWIOChannelSocket(type == FW_IO_SOCKET ? 0 : 1, address, port);
        break;
      }
      case FW_IO_FILE:
        channel = new CLumoFWIOChannelFile(va_arg(args, const char*));
        break;
      case FW_IO_MEMORY: {
        auto* memory = va_arg(args, unsigned char*);
        unsigned capacity = va_arg(args, unsigned);
        channel = new CLumoFWIOChannelMemory(memory, capacity);
        break;
      }
      case FW_IO_GENERIC: {
        auto* ops = va_arg(args, const FWLibGenericIO_*);
        void* initArgument = va_arg(args, void*);
        auto** context = va_arg(args, void**);
        channel = new CLumoFWIOChannelGeneric(ops, initArgument, context);
        break;
      }
      default:
        throw CUnknownIOTypeException(type);
    }
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return channel;
}

namespace {

// The value of pair i when its name is `name`, else null.
const char* Pair(const char** parameters, unsigned i, const char* name) {
  return std::strcmp(parameters[2 * i], name) == 0 ? parameters[2 * i + 1] : nullptr;
}

}  // namespace

CLumoFWIOChannel* create_io_channel(FWIOType_t type, unsigned count, const char** parameters) {
  if (count > 0 && parameters == nullptr) throw CCannotInitializeIOException(type);
  for (unsigned i = 0; i < count; ++i) {
    if (parameters[i] == nullptr) throw CCannotInitializeIOException(type);
  }
  switch (type) {
    case FW_IO_IOCTL:
      if (count == 0 || (count == 2 && Pair(parameters, 0, "FWIODeviceName"))) {
        return CLumoFWIOChannelFactory::newIOChannel(type);
      }
      break;
    case FW_IO_SOCKET:
    case FW_IO_GRICOM:
      if (count == 4 && Pair(parameters, 0, "FWIOAddress") && Pair(parameters, 1, "FWIOPort")) {
        return CLumoFWIOChannelFactory::newIOChannel(type, parameters[1], parameters[3]);
      }
      break;
    case FW_IO_FILE:
      if (count == 2 && Pair(parameters, 0, "FWIOFileName")) {
        return CLumoFWIOChannelFactory::newIOChannel(type, parameters[1]);
      }
      break;
    case FW_IO_MEMORY:
      if (count == 4 && Pair(parameters, 0, "FWIOMemory") && Pair(parameters, 1, "FWIOLength")) {
        auto* memory = reinterpret_cast<unsigned char*>(const_cast<char*>(parameters[1]));
        unsigned capacity = *reinterpret_cast<const uint32_t*>(parameters[3]);
        return CLumoFWIOChannelFactory::newIOChannel(type, memory, capacity);
      }
      break;
    case FW_IO_GENERIC: {
      if (count != 2 && count != 4 && count != 6) break;
      if (!Pair(parameters, 0, "FWIOGenericIO")) break;
      if (count >= 4 && !Pair(parameters, 1, "FWIOGenericIOInitArg")) break;
      if (count == 6 && !Pair(parameters, 2, "FWIOGenericIOContext")) break;
      auto* ops = reinterpret_cast<const FWLibGenericIO_*>(parameters[1]);
      void* initArgument = count >= 4 ? const_cast<char*>(parameters[3]) : nullptr;
      void** context = count == 6 ? reinterpret_cast<void**>(const_cast<char*>(parameters[5])) : nullptr;
      return CLumoFWIOChannelFactory::newIOChannel(type, ops, initArgument, context);
    }
  }
  throw CCannotInitializeIOException(type);
}

void CLumoFWIOChannel::validateMessage(const void* message, unsigned length) {
  LUMOFW_DEBUG(kLogIo, 1, "Validating message\n");
  if (!Verbose(kLogIo, 2) || length < LUMO_MSG_HDR_SIZE) return;
  const auto* bytes = static_cast<const uint8_t*>(message);
  lumo_msg_hdr_ h;
  std::memcpy(&h, bytes, sizeof h);
  if (std::memcmp(h.signature, "LUMO", 4) == 0) LUMOFW_DEBUG(kLogIo, 2, ". ok   : message signature found\n");
  else LUMOFW_DEBUG(kLogIo, 2, ". error: message signature not found\n");
  LUMOFW_DEBUG(kLogIo, 2, ". ok   : body length is %d\n", int(h.bodyLength));
  LUMOFW_DEBUG(kLogIo, 2, ". ok   : message sequence is %d\n", int(h.sequence));
  LUMOFW_DEBUG(kLogIo, 2, ". ok   : message major version is %d\n", h.major);
  LUMOFW_DEBUG(kLogIo, 2, ". ok   : message minor version is %d\n", h.minor);
  if (h.type == LUMO_MSG_TYPE_REQUEST) LUMOFW_DEBUG(kLogIo, 2, ". ok   : message type is request\n");
  else if (h.type == LUMO_MSG_TYPE_RESPONSE) LUMOFW_DEBUG(kLogIo, 2, ". ok   : message type is response\n");
  else LUMOFW_DEBUG(kLogIo, 2, ". error: message type is unknown (%d)\n", h.type);
  if (h.category == LUMO_MSG_CATEGORY_FIREWALL) LUMOFW_DEBUG(kLogIo, 2, ". ok   : message category is firewall\n");
  else LUMOFW_DEBUG(kLogIo, 2, ". fail: message category is unknown (%d)\n", h.category);
  LUMOFW_DEBUG(kLogIo, 2, ". ok   : message contains %d commads\n", int(h.count));
  if (h.padding == 0) LUMOFW_DEBUG(kLogIo, 2, ". ok   : message padding is zero\n");
  else LUMOFW_DEBUG(kLogIo, 2, ". fail: message padding is unknown (%d)\n", int(h.padding));
  // Walk only what the buffer holds, whatever the header claims.
  unsigned at = LUMO_MSG_HDR_SIZE;
  for (unsigned i = 0; i < h.count && length - at >= LUMO_CMD_HDR_SIZE; ++i) {
    lumo_cmd_hdr_ c;
    std::memcpy(&c, bytes + at, sizeof c);
    LUMOFW_DEBUG(kLogIo, 2, ". ok   : command no. %d\n", int(i + 1));
    LUMOFW_DEBUG(kLogIo, 2, ". ok   : command body has %d bytes\n", int(c.bodyLength));
    LUMOFW_DEBUG(kLogIo, 2, ". ok   : command is %d\n", int(c.command));
    LUMOFW_DEBUG(kLogIo, 2, ". ok   : command status %d\n", int(c.status));
    if (c.bodyLength > length - at - LUMO_CMD_HDR_SIZE) break;
    at += LUMO_CMD_HDR_SIZE + c.bodyLength;
  }
}

}  // namespace LumoFirewall
