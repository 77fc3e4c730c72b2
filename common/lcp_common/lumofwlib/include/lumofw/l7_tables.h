// The layer-7 attribute vocabulary: the seventeen keys and the names of the
// values of the six enumerated ones. Built while the library loads (from
// data/l7_attributes.tsv, at build time) and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "lumofw/lumofw.h"

namespace LumoFirewall {

enum FWAttrKeyID : int {
  FW_ATTR_APP_ID = 0,
  FW_ATTR_TLS_VERSION = 1,
  FW_ATTR_TLS_CIPHER_SUITE = 2,
  FW_ATTR_CIFS_SMB_VERSION = 3,
  FW_ATTR_HTTP_METHOD = 4,
  FW_ATTR_HTTP_PATH = 5,
  FW_ATTR_FTP_COMMAND = 6,
  FW_ATTR_FQDN = 7,
  FW_ATTR_WIN_SID = 8,
  FW_ATTR_USER_SID = 9,
  FW_ATTR_PROCESS_HASH = 10,
  FW_ATTR_CTX_PROFILE_ID = 11,
  FW_ATTR_TB_DOW_ID = 12,
  FW_ATTR_TB_ST_ID = 13,
  FW_ATTR_TB_ET_ID = 14,
  FW_ATTR_TB_INTRV_ID = 15,
  FW_ATTR_TB_TZ_ID = 16,
  FW_ATTR_KEY_NONE = 17,
};
typedef int FWAttrIDType;  // the same numbering, as address attributes use it

enum FWAttrKeyValueType : uint16_t {
  FW_ATTR_VALUE_INT = 0,
  FW_ATTR_VALUE_UINT = 1,
  FW_ATTR_VALUE_EINT = 2,
  FW_ATTR_VALUE_UUID_STR = 3,
  FW_ATTR_VALUE_SID = 4,
  FW_ATTR_VALUE_INTERVAL = 5,
};
typedef uint8_t FWAttrDiscovery;
typedef uint32_t FWAttrActionToSlowPath;
typedef uint32_t FWAttrActionToFastPath;

// Address value types of the address attributes and of the header tables.
enum FWAttrIDValType : int {
  FW_ATTRID_INT = 0,
  FW_ATTRID_UINT = 1,
  FW_ATTRID_STR = 2,
  FW_ATTRID_SID = 5,
  FW_ATTRID_EINT = 6,
  FW_ATTRID_UNSIGNED = 7,
  FW_ATTRID_SECURITY_ID = 8,
  FW_ATTRID_TEXT = 9,
  FW_ATTRID_INTERVAL = 10,
};

enum { kAttrKeyCount = 17 };

struct _FWAttrKey {
  uint16_t valueType;
  uint16_t keyID;
  uint8_t discovery;
  uint32_t toSlowPath;
  uint32_t toFastPath;
} LUMOFW_PACKED;

_FWAttrKey BuildFWAttrKey(FWAttrKeyID key, FWAttrKeyValueType kind, FWAttrDiscovery discovery,
                          FWAttrActionToSlowPath toSlowPath, FWAttrActionToFastPath toFastPath);

using Int2StrMap = std::unordered_map<int32_t, std::string>;
using Str2IntMap = std::unordered_map<std::string, int32_t>;

extern _FWAttrKey AttrKeyTable[kAttrKeyCount];
extern std::map<int, std::string> AttrKeyNameMap;
extern std::unordered_map<std::string, int> AttrNameToKeyMap;
extern std::unordered_map<int, int> AttrMpIdToKeyMap;

extern Int2StrMap g_APP_ID_int2str_map, g_TLS_VERSION_int2str_map, g_TLS_CIPHER_SUITE_int2str_map,
    g_CIFS_SMB_VERSION_int2str_map, g_HTTP_METHOD_int2str_map, g_FTP_COMMAND_int2str_map;
extern Str2IntMap g_APP_ID_str2int_map, g_TLS_VERSION_str2int_map, g_TLS_CIPHER_SUITE_str2int_map,
    g_CIFS_SMB_VERSION_str2int_map, g_HTTP_METHOD_str2int_map, g_FTP_COMMAND_str2int_map;
extern std::map<int, const Int2StrMap*> g_Eint2StrMapsRefs;
extern std::map<int, const Str2IntMap*> g_Str2EintMapsRefs;

// Lookups (null, 17 or an empty string when absent).
const _FWAttrKey* dpID2attrkey(int key);
const _FWAttrKey* mpID2attrkey(int mpId);
const _FWAttrKey* str2attrkey(const std::string& name);
int str2dpID(const std::string& name);
std::string dpID2str(int key);
bool eint2str(int key, long value, std::string* name);
bool str2eint(int key, const std::string& name, long* value);

const char* dpiState2Str(FWDPIState state);

// The attribute header's tables and lookups.
extern std::map<std::string, FWAttrIDType> g_attrHeaderNameMap;
extern std::map<FWAttrIDType, FWAttrIDValType> g_attrHeaderTypeMap;
extern std::map<int, std::string> g_appIdNameMap;
FWAttrIDType FWAttribute_str2key(char* name);
// False (and a warning) for a key without a row.
bool FWAttribute_key2type(FWAttrIDType key, FWAttrIDValType* type);
std::string FWAttribute_APP_ID_value2str(int id);

}  // namespace LumoFirewall
