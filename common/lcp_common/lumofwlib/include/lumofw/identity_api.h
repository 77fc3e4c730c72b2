/* The identity-mapping C functions and the SID text conversions. */
#ifndef LUMOFW_IDENTITY_API_H
#define LUMOFW_IDENTITY_API_H

#include "lumofw/lumofw.h"
#include "lumofw/util.h"

extern "C" {

FWStatus_t FW_AddAttrUid2MultiSid(fwlibhandle_* h, marrow_port_* port, const char* userSid, const char** sids,
                                  unsigned short count, unsigned correlationId);
FWStatus_t FW_DelAttrUid2Sid(fwlibhandle_* h, marrow_port_* port, const char* userSid);
FWStatus_t FW_GetUid2SidMapSize(fwlibhandle_* h, marrow_port_* port, unsigned* size, unsigned* entries);
/* The entries go to the pretty-printing hook. */
FWStatus_t FW_GetUid2SidMap(fwlibhandle_* h, marrow_port_* port, unsigned bufferSize, unsigned entryCount);
FWStatus_t FW_BinaryToSIDString(const fwattr_sid* sid, char* buffer, unsigned size);
}

FWStatus_t FW_SIDStringToBinary(const char* text, fwattr_sid* sid);

#endif
