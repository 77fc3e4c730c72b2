#define LUMOFW_UNIT "LumoFWLibHandle"
#include "lumofw/lib_handle.h"

#include <new>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

const char kBuild[] = "LUMOFW 0.3";
Locks::Mutex g_default_mutex;
CLumoFWLibHandle* g_default = nullptr;

}  // namespace

CLumoFWLibHandle::CLumoFWLibHandle() : msgbuf_(CLumoFWMsgBufFactory::newMsgBuf(0)) {}

CLumoFWLibHandle::~CLumoFWLibHandle() = default;

CLumoFWLibHandle* CLumoFWLibHandle::GetInstance() {
  auto* h = new (std::nothrow) CLumoFWLibHandle();
  if (h == nullptr) throw COutOfMemoryException(long(sizeof(CLumoFWLibHandle)));
  return h;
}

FWStatus_t CLumoFWLibHandle::GetIoctlInstance(CLumoFWLibHandle** handle) {
  Locks::ScopedLock hold(g_default_mutex);
  if (g_default == nullptr) {
    LUMOFW_LOG(kLogInfo, "Initializing lumo library.\n\n");
    unsigned word = 0;
    const char* parameters[] = {"FWIODeviceName", "/dev/ozn-lumo"};
    CLumoFWLibHandle* made = nullptr;
    FWStatus_t st = FW_Initialize(0x10000, &word, FW_IO_IOCTL, 2, parameters, &made);
    // The library lives in daemons: a firewall device that is not there is
    // the caller's status, not the end of its process.
    if (st != FW_STATUS_OK) {
      LUMOFW_LOG(kLogError, "Failed to initialize lumo library: %s\n\n", FW_StatusToString(st));
      return st;
    }
    g_default = made;
    LUMOFW_LOG(kLogInfo, "Initialized lumo library\n\n");
  }
  *handle = g_default;
  return FW_STATUS_OK;
}

CLumoFWLibHandle* CLumoFWLibHandle::DefaultIfMade() {
  Locks::ScopedLock hold(g_default_mutex);
  return g_default;
}

FWStatus_t CLumoFWLibHandle::setIOChannel(CLumoFWIOChannel* channel) {
  if (channel_) LUMOFW_LOG(kLogInfo, "IOChannel has already been initialized\n");
  channel_.reset(channel);
  LUMOFW_DEBUG(kLogLibrary, 0, "Set IOChannel to lib\n");
  return FW_STATUS_OK;
}

FWStatus_t CLumoFWLibHandle::getCommandBuffer(void** body, unsigned size) {
  if (!msgbuf_) return FW_STATUS_NOT_INITIALIZED;
  return msgbuf_->getBuffer(body, size) ? FW_STATUS_OK : FW_STATUS_NO_MEMORY;
}

FWStatus_t CLumoFWLibHandle::addCommand(void* body, unsigned length) {
  if (!msgbuf_) return FW_STATUS_NOT_INITIALIZED;
  msgbuf_->addCommand(body, length);
  return FW_STATUS_OK;
}

FWStatus_t CLumoFWLibHandle::flushCommandBuffer(void* body, unsigned size, marrow_port_* port, void* argument) {
  if (!channel_ || !msgbuf_) return FW_STATUS_NOT_INITIALIZED;
  void* message = nullptr;
  unsigned length = 0;
  if (!msgbuf_->getMessage(body, size, &message, &length)) return FW_STATUS_NO_MEMORY;
  // The reply comes back over the whole message: its header is the peer's
  // word, ours is what later sends and the release rely on.
  lumo_msg_hdr_ sent = *HeaderOf(body);
  struct Restore {
    lumo_msg_hdr_* at;
    const lumo_msg_hdr_& sent;
    ~Restore() { *at = sent; }
  } restore{HeaderOf(body), sent};
  return channel_->sendIOCTL(port, message, length, argument);
}

FWStatus_t CLumoFWLibHandle::releaseCommandBuffer(void* body) {
  if (!msgbuf_) return FW_STATUS_NOT_INITIALIZED;
  return msgbuf_->releaseBuffer(body) ? FW_STATUS_OK : FW_STATUS_INVALID_ARGUMENT;
}

FWStatus_t CLumoFWLibHandle::resetCommandBuffer(void* body) {
  if (!msgbuf_) return FW_STATUS_NOT_INITIALIZED;
  return msgbuf_->resetBuffer(body) ? FW_STATUS_OK : FW_STATUS_INVALID_ARGUMENT;
}

}  // namespace LumoFirewall

using namespace LumoFirewall;

extern "C" {

FWStatus_t FW_Initialize(unsigned, void* reserved, FWIOType_t ioType, unsigned count, const char** parameters,
                         fwlibhandle_** handle) {
  LUMOFW_DEBUG(kLogApi, 0, "%s. build # %s.\n", __func__, kBuild);
  if (handle == nullptr || reserved == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  *handle = nullptr;
  CLumoFWLibHandle* made = nullptr;
  FWStatus_t st = FW_STATUS_OK;
  try {
    made = CLumoFWLibHandle::GetInstance();
    made->setIOChannel(create_io_channel(ioType, count, parameters));
    *handle = made;
    made = nullptr;
    LUMOFW_DEBUG(kLogApi, 0, "Lumo Firewall library is initialized.\n");
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    st = e.retcode();
  } catch (...) {
    LUMOFW_LOG(kLogWarning, "%s: encountered internal error\n", __func__);
    st = FW_STATUS_UNKNOWN;
  }
  delete made;
  LUMOFW_DEBUG(kLogApi, 0, "%s: %s\n", __func__, FW_StatusToString(st));
  return st;
}

fwlibhandle_* FW_GetDefaultLibHandle(void) {
  LUMOFW_DEBUG(kLogApi, 0, "%s. build # %s.\n", __func__, kBuild);
  try {
    CLumoFWLibHandle* h = nullptr;
    if (CLumoFWLibHandle::GetIoctlInstance(&h) != FW_STATUS_OK) return nullptr;
    LUMOFW_DEBUG(kLogApi, 0, "Lumo Firewall library is initialized.\n");
    return h;
  } catch (...) {
    LUMOFW_LOG(kLogWarning, "%s: encountered internal error\n", __func__);
    return nullptr;
  }
}

FWStatus_t FW_Exit(fwlibhandle_* handle) {
  LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__);
  if (handle == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // Only a default handle that exists can be this one: asking for it here
  // would open the device for nothing.
  if (handle == CLumoFWLibHandle::DefaultIfMade()) {
    LUMOFW_DEBUG(kLogApi, 0, "Not delete the lib handle since it's the global default one.\n");
  } else {
    delete handle;
  }
  LUMOFW_DEBUG(kLogApi, 0, "Lumo Firewall library %s has exited.\n", kBuild);
  LUMOFW_DEBUG(kLogApi, 0, "%s: %s\n", __func__, FW_StatusToString(FW_STATUS_OK));
  return FW_STATUS_OK;
}

}  // extern "C"
