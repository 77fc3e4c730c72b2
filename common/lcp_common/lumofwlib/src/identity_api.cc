// The identity-mapping C functions: SID texts are checked before anything is
// sent.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/identity_api.h"

#include "bytes.h"
#include "lumofw/identity_cmds.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

extern "C" {

FWStatus_t FW_AddAttrUid2MultiSid(fwlibhandle_* h, marrow_port_* port, const char* userSid, const char** sids,
                                  unsigned short count, unsigned correlationId) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (userSid == nullptr || sids == nullptr || count == 0) return FW_STATUS_INVALID_ARGUMENT;
  fwattr_sid user{};
  if (!sid_str2bin(userSid, &user)) {
    LUMOFW_LOG(kLogError, "invalid user ID\n\n");
    return FW_STATUS_INVALID_ARGUMENT;
  }
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    CLumoFWCmdSetUid2SidMapping cmd(port, FW_UID2SID_ADD, user, correlationId);
    for (unsigned i = 0; i < count; ++i) {
      fwattr_sid sid{};
      if (sids[i] == nullptr || !sid_str2bin(sids[i], &sid)) {
        LUMOFW_LOG(kLogError, "invalid sid\n\n");
        return FW_STATUS_INVALID_ARGUMENT;
      }
      cmd.addSid(&sid, 1);
    }
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

FWStatus_t FW_DelAttrUid2Sid(fwlibhandle_* h, marrow_port_* port, const char* userSid) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (userSid == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  fwattr_sid user{};
  if (!sid_str2bin(userSid, &user)) {
    LUMOFW_LOG(kLogError, "invalid user ID\n\n");
    return FW_STATUS_INVALID_ARGUMENT;
  }
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetUid2SidMapping cmd(port, FW_UID2SID_ADD, user, 0);
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

FWStatus_t FW_GetUid2SidMapSize(fwlibhandle_* h, marrow_port_* port, unsigned* size, unsigned* entries) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (size == nullptr || entries == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetUid2SidMappingSize cmd(port);
    return ExecuteAndRead(h, cmd, nullptr, [&](const uint8_t* r, unsigned length) {
      if (length < FW_UID2SID_HEAD_SIZE) return;
      const auto head = ReadAt<fw_uid2sid_map_head_>(r);
      *size = head.bytes;
      *entries = head.entries;
    });
  });
}

FWStatus_t FW_GetUid2SidMap(fwlibhandle_* h, marrow_port_* port, unsigned bufferSize, unsigned entryCount) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetUid2SidMapping cmd(port, bufferSize, entryCount);
    return ExecuteAndRelease(h, cmd, nullptr);
  });
}

FWStatus_t FW_BinaryToSIDString(const fwattr_sid* sid, char* buffer, unsigned size) {
  return sid && buffer && sid_bin2str(sid, buffer, size) ? FW_STATUS_OK : FW_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"

FWStatus_t FW_SIDStringToBinary(const char* text, fwattr_sid* sid) {
  return text && sid && sid_str2bin(text, sid) ? FW_STATUS_OK : FW_STATUS_INVALID_ARGUMENT;
}
