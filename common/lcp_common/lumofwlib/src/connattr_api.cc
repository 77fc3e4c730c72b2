// The C functions of connection attributes and domain-to-address mappings:
// a command object is the caller's handle; refusals add nothing to it.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/connattr_api.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "bytes.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

// __func__ expands where the macro is used, so it has to stand directly in the API function for
// the log to show that function's name.
#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

// A typed constant, so the last argument of the attribute constructors has the operator type and
// not that of a plain integer literal.
constexpr FwAttrOperator kNoOperator = 0;

// The cast is unchecked. The handle must be the pointer that FW_CreateConnectionAttr stored; a
// domain mapping handle would be read as the wrong class.
CLumoFWCmdSetConnAttr* ConnAttr(void* handle) { return static_cast<CLumoFWCmdSetConnAttr*>(handle); }
// The counterpart for handles made by FW_CreateDomain2IPHandle, with the same demand on the
// caller.
CLumoFWCmdAddDomain2IPMapping* Domain2IP(void* handle) { return static_cast<CLumoFWCmdAddDomain2IPMapping*>(handle); }

// Builds an attribute and hands it to the command; the constructors'
// refusals come back as their statuses.
template <class... Args>
FWStatus_t Add(const char* function, void* connAttr, Args... args) {
  // The API function's name comes in as a parameter because __func__ here would name this helper
  // instead.
  return ApiGuard(function, [&] {
    // The attribute is complete before addAttribute runs, so a constructor that throws leaves the
    // command as it was.
    ConnAttr(connAttr)->addAttribute(std::make_unique<CLumoFWL7Attribute>(args..., kNoOperator));
    return FW_STATUS_OK;
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_CreateConnectionAttr(fwlibhandle_* h, marrow_port_* port, uint32_t operation,
                                   FWConnection_* connection, unsigned long stateId, void** connAttr) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  // Exactly one selector must be given. With a connection and state id 7 the test is false ==
  // false, and with neither it is true == true, so both are refused; a null connection with id 7
  // gives true == false and passes.
  if (connAttr == nullptr || (connection == nullptr) == (stateId == 0)) return FW_STATUS_INVALID_ARGUMENT;
  // The caller owns the new command and gives it back through FW_ReleaseConnectionAttr. If a
  // constructor throws, *connAttr keeps its old value.
  return ApiGuard(__func__, [&] {
    if (connection) {
      LUMOFW_DEBUG(kLogApi, 0, "%s : setting using connection attr\n\n", __func__);
      *connAttr = new CLumoFWCmdSetConnAttr(port, *connection, operation);
    } else {
      LUMOFW_DEBUG(kLogApi, 0, "%s : setting using state id\n\n", __func__);
      *connAttr = new CLumoFWCmdSetConnAttr(port, stateId, operation);
    }
    return FW_STATUS_OK;
  });
}

FWStatus_t FW_AddAttrSTR(void* connAttr, FWAttrKeyID key, const char* text, int length) {
  LUMOFW_ENTER();
  if (connAttr == nullptr || text == nullptr || length <= 0) return FW_STATUS_INVALID_ARGUMENT;
  // Copies exactly length bytes, embedded NULs included, so the caller must have that many
  // readable bytes behind text.
  return Add(__func__, connAttr, key, std::string(text, size_t(length)));
}

FWStatus_t FW_AddAttrINT(void* connAttr, FWAttrKeyID key, long value) {
  LUMOFW_ENTER();
  if (connAttr == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // Add keeps the argument's type, so the long here and the unsigned long in FW_AddAttrProcessHash
  // can select different attribute constructors.
  return Add(__func__, connAttr, key, value);
}

FWStatus_t FW_AddAttrProcessHash(void* connAttr, unsigned long hash) {
  LUMOFW_ENTER();
  if (connAttr == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return Add(__func__, connAttr, FW_ATTR_PROCESS_HASH, hash);
}

FWStatus_t FW_AddAttrSID(void* connAttr, void*, const char* sid) {
  if (connAttr == nullptr || sid == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The length counts the terminating NUL, so it becomes part of the attribute's value: "S-1-5"
  // has five characters and is passed with length 6.
  return FW_AddAttrSTR(connAttr, FW_ATTR_WIN_SID, sid, int(std::strlen(sid) + 1));
}

FWStatus_t FW_AddAttrMultiSID(void* connAttr, void*, const char** sids, unsigned short count) {
  if (connAttr == nullptr || sids == nullptr || count == 0) return FW_STATUS_INVALID_ARGUMENT;
  for (unsigned short i = 0; i < count; ++i) {
    // Stops at the first refusal, a null entry included, and the SIDs before it stay in the
    // command. With a null second entry, the first SID is added and FW_STATUS_INVALID_ARGUMENT
    // comes back.
    if (FWStatus_t st = FW_AddAttrSID(connAttr, nullptr, sids[i])) return st;
  }
  return FW_STATUS_OK;
}

FWStatus_t FW_AddAttrUserSID(void* connAttr, const char* sid) {
  if (connAttr == nullptr || sid == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // Includes the terminator in the length, as FW_AddAttrSID does.
  return FW_AddAttrSTR(connAttr, FW_ATTR_USER_SID, sid, int(std::strlen(sid) + 1));
}

// Reads none of its arguments, so any call gets the same status.
FWStatus_t FW_AddAttrUUID(void*, ...) { return FW_STATUS_NOT_SUPPORTED; }

FWStatus_t FW_SetConnectionAttr(fwlibhandle_* h, void*, void* channelArgument, void* connAttr, unsigned int* result) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (connAttr == nullptr || result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    return ExecuteAndRead(h, *ConnAttr(connAttr), channelArgument, [&](const uint8_t* r, unsigned length) {
      // The result is the reply's second word, after the status that checkCmdReply examines. A
      // reply under 8 bytes leaves *result untouched, so a caller that must notice this has to
      // preset it.
      if (length >= 8) *result = ReadAt<uint32_t>(r + 4);
    });
  });
}

FWStatus_t FW_ReleaseConnectionAttr(void* connAttr) {
  if (connAttr == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The handle dangles after this, so it must be released once and not used again.
  delete ConnAttr(connAttr);
  return FW_STATUS_OK;
}

FWStatus_t FW_GetConnAttrInfo(fwlibhandle_* h, marrow_port_* port, void* channelArgument, FWConnection_* connection,
                              unsigned long stateId, unsigned int* attributeCount, unsigned int* serializedSize) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (attributeCount == nullptr || serializedSize == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // Looser than FW_CreateConnectionAttr: both selectors may be given, and then the connection wins
  // and the state id is ignored.
  if (connection == nullptr && stateId == 0) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    auto cmd = connection ? std::make_unique<CLumoFWCmdGetConnAttrInfo>(port, *connection)
                          : std::make_unique<CLumoFWCmdGetConnAttrInfo>(port, stateId);
    return ExecuteAndRead(h, *cmd, channelArgument, [&](const uint8_t* r, unsigned length) {
      // Either both outputs are set or neither is; a reply shorter than the record leaves them as
      // the caller had them.
      if (length < sizeof(fw_conn_attr_info_)) return;
      const auto info = ReadAt<fw_conn_attr_info_>(r);
      *attributeCount = info.count;
      *serializedSize = info.size;
    });
  });
}

FWStatus_t FW_CreateDomain2IPHandle(fwlibhandle_* h, marrow_port_* port, const unsigned char* uuid,
                                    const char* domain, int length, void** domain2IP) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (port == nullptr || uuid == nullptr || domain == nullptr || length <= 0 || domain2IP == nullptr) {
    return FW_STATUS_INVALID_ARGUMENT;
  }
  return ApiGuard(__func__, [&] {
    std::array<unsigned char, 16> id;
    // No length comes with the uuid, so it must point to at least 16 bytes.
    std::memcpy(id.data(), uuid, id.size());
    // The UUID and the domain name travel in one attribute. A refusal by its constructor leaves
    // *domain2IP unwritten.
    CLumoFWL7Attribute fqdn(FW_ATTR_FQDN, id, std::string(domain, size_t(length)), kNoOperator);
    *domain2IP = new CLumoFWCmdAddDomain2IPMapping(port, fqdn);
    return FW_STATUS_OK;
  });
}

FWStatus_t FW_AddIPAddress(void* domain2IP, const FWAddress_* record, unsigned int timeToLive) {
  LUMOFW_ENTER();
  if (domain2IP == nullptr || record == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    // The unique_ptr owns the converted address at once, so it is freed if addAddress throws
    // before taking it.
    std::unique_ptr<CLumoFWAddress> address(CLumoFWAddressFactory::newFromMsgBuf(record));
    Domain2IP(domain2IP)->addAddress(std::move(address), timeToLive);
    return FW_STATUS_OK;
  });
}

FWStatus_t FW_SetDomain2IP(fwlibhandle_* h, void* domain2IP) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (domain2IP == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The caller supplies no channel argument here and gets nothing but the status back.
  return ApiGuard(__func__, [&] { return ExecuteAndRelease(h, *Domain2IP(domain2IP), nullptr); });
}

FWStatus_t FW_ReleaseDomain2IPHandle(fwlibhandle_* h, void* domain2IP) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (domain2IP == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The library handle is merely tested for null; the mapping is deleted without using it.
  delete Domain2IP(domain2IP);
  return FW_STATUS_OK;
}
}
