/* Connection attributes and domain-to-address mappings from C: a command
 * object is the handle, created, filled, sent any number of times and
 * released by its caller. */
#ifndef LUMOFW_CONNATTR_API_H
#define LUMOFW_CONNATTR_API_H

#include "lumofw/lumofw.h"
#include "lumofw/l7_tables.h"

extern "C" {

/* Exactly one of `connection` and a non-zero `stateId` names the connection. */
FWStatus_t FW_CreateConnectionAttr(fwlibhandle_* h, marrow_port_* port, uint32_t operation,
                                   FWConnection_* connection, unsigned long stateId, void** connAttr);
/* `length` bytes of `text` exactly. */
FWStatus_t FW_AddAttrSTR(void* connAttr, LumoFirewall::FWAttrKeyID key, const char* text, int length);
FWStatus_t FW_AddAttrINT(void* connAttr, LumoFirewall::FWAttrKeyID key, long value);
FWStatus_t FW_AddAttrProcessHash(void* connAttr, unsigned long hash);
FWStatus_t FW_AddAttrSID(void* connAttr, void* unused, const char* sid);
FWStatus_t FW_AddAttrMultiSID(void* connAttr, void* unused, const char** sids, unsigned short count);
FWStatus_t FW_AddAttrUserSID(void* connAttr, const char* sid);
FWStatus_t FW_AddAttrUUID(void* connAttr, ...);
/* `result`: the operation word as the module returns it. */
FWStatus_t FW_SetConnectionAttr(fwlibhandle_* h, void* unused, void* channelArgument, void* connAttr,
                                unsigned int* result);
FWStatus_t FW_ReleaseConnectionAttr(void* connAttr);
/* A given connection is used before the state id. */
FWStatus_t FW_GetConnAttrInfo(fwlibhandle_* h, marrow_port_* port, void* channelArgument, FWConnection_* connection,
                              unsigned long stateId, unsigned int* attributeCount, unsigned int* serializedSize);

/* uuid: 16 bytes; `length` bytes of `domain` exactly. */
FWStatus_t FW_CreateDomain2IPHandle(fwlibhandle_* h, marrow_port_* port, const unsigned char* uuid,
                                    const char* domain, int length, void** domain2IP);
FWStatus_t FW_AddIPAddress(void* domain2IP, const FWAddress_* record, unsigned int timeToLive);
FWStatus_t FW_SetDomain2IP(fwlibhandle_* h, void* domain2IP);
FWStatus_t FW_ReleaseDomain2IPHandle(fwlibhandle_* h, void* domain2IP);
}

#endif
