// The layer-7 tables, built from the generated rows while the library loads.
#define LUMOFW_UNIT "LumoFWAttributeUtils"
#include "lumofw/l7_tables.h"

#include "l7_rows.h"
#include "lumofw/log.h"

namespace LumoFirewall {

_FWAttrKey BuildFWAttrKey(FWAttrKeyID key, FWAttrKeyValueType kind, FWAttrDiscovery discovery,
                          FWAttrActionToSlowPath toSlowPath, FWAttrActionToFastPath toFastPath) {
  _FWAttrKey k;
  k.valueType = kind;
  k.keyID = uint16_t(key);
  k.discovery = discovery;
  k.toSlowPath = toSlowPath;
  k.toFastPath = toFastPath;
  return k;
}

// Defined in build order; destroyed in reverse, the indexes first.
_FWAttrKey AttrKeyTable[kAttrKeyCount];
std::map<int, std::string> AttrKeyNameMap;
std::unordered_map<std::string, int> AttrNameToKeyMap;
std::unordered_map<int, int> AttrMpIdToKeyMap;
std::map<std::string, FWAttrIDType> g_attrHeaderNameMap;
std::map<FWAttrIDType, FWAttrIDValType> g_attrHeaderTypeMap;
std::map<int, std::string> g_appIdNameMap;

Int2StrMap g_APP_ID_int2str_map, g_TLS_VERSION_int2str_map, g_TLS_CIPHER_SUITE_int2str_map,
    g_CIFS_SMB_VERSION_int2str_map, g_HTTP_METHOD_int2str_map, g_FTP_COMMAND_int2str_map;
Str2IntMap g_APP_ID_str2int_map, g_TLS_VERSION_str2int_map, g_TLS_CIPHER_SUITE_str2int_map,
    g_CIFS_SMB_VERSION_str2int_map, g_HTTP_METHOD_str2int_map, g_FTP_COMMAND_str2int_map;
std::map<int, const Int2StrMap*> g_Eint2StrMapsRefs;
std::map<int, const Str2IntMap*> g_Str2EintMapsRefs;

namespace {

using l7rows::kKeyCount;
using l7rows::kKeys;
using l7rows::kValueListCount;
using l7rows::kValueLists;

void BuildKeys() {
  for (unsigned i = 0; i < kKeyCount && i < kAttrKeyCount; ++i) {
    const l7rows::KeyRow& r = kKeys[i];
    AttrKeyTable[i] = BuildFWAttrKey(FWAttrKeyID(r.id), FWAttrKeyValueType(r.valueKind), FWAttrDiscovery(r.discovery),
                                     FWAttrActionToSlowPath(r.toSlowPath), FWAttrActionToFastPath(r.toFastPath));
    AttrKeyNameMap[r.id] = r.name;
    AttrNameToKeyMap[r.name] = r.id;
    AttrMpIdToKeyMap[r.mpId] = r.id;
    g_attrHeaderNameMap[r.name] = r.id;
    g_attrHeaderTypeMap[r.id] = FWAttrIDValType(r.addressValueType);
  }
}

struct Tables {
  int key;
  Int2StrMap* int2str;
  Str2IntMap* str2int;
};

const Tables kTables[] = {
    {FW_ATTR_APP_ID, &g_APP_ID_int2str_map, &g_APP_ID_str2int_map},
    {FW_ATTR_TLS_VERSION, &g_TLS_VERSION_int2str_map, &g_TLS_VERSION_str2int_map},
    {FW_ATTR_HTTP_METHOD, &g_HTTP_METHOD_int2str_map, &g_HTTP_METHOD_str2int_map},
    {FW_ATTR_FTP_COMMAND, &g_FTP_COMMAND_int2str_map, &g_FTP_COMMAND_str2int_map},
    {FW_ATTR_TLS_CIPHER_SUITE, &g_TLS_CIPHER_SUITE_int2str_map, &g_TLS_CIPHER_SUITE_str2int_map},
    {FW_ATTR_CIFS_SMB_VERSION, &g_CIFS_SMB_VERSION_int2str_map, &g_CIFS_SMB_VERSION_str2int_map},
};

// Both tables of a key from its rows, in row order: the first row wins.
void BuildValues() {
  for (const Tables& t : kTables) {
    for (unsigned l = 0; l < kValueListCount; ++l) {
      if (kValueLists[l].key != t.key) continue;
      const l7rows::ValueList& list = kValueLists[l];
      t.str2int->reserve(list.count);
      t.int2str->reserve(list.count);
      for (unsigned i = 0; i < list.count; ++i) t.str2int->emplace(list.rows[i].name, list.rows[i].number);
      for (unsigned i = 0; i < list.count; ++i) t.int2str->emplace(list.rows[i].number, list.rows[i].name);
      if (t.key == FW_ATTR_APP_ID) {
        for (unsigned i = 0; i < list.count; ++i) g_appIdNameMap.emplace(list.rows[i].number, list.rows[i].name);
      }
    }
  }
  for (const Tables& t : kTables) g_Str2EintMapsRefs[t.key] = t.str2int;
  for (const Tables& t : kTables) g_Eint2StrMapsRefs[t.key] = t.int2str;
}

const bool g_built = [] {
  BuildKeys();
  BuildValues();
  return true;
}();

}  // namespace

const _FWAttrKey* dpID2attrkey(int key) { return key >= 0 && key < int(kAttrKeyCount) ? &AttrKeyTable[key] : nullptr; }

const _FWAttrKey* mpID2attrkey(int mpId) {
  auto it = AttrMpIdToKeyMap.find(mpId);
  return it == AttrMpIdToKeyMap.end() ? nullptr : dpID2attrkey(it->second);
}

const _FWAttrKey* str2attrkey(const std::string& name) {
  auto it = AttrNameToKeyMap.find(name);
  return it == AttrNameToKeyMap.end() ? nullptr : dpID2attrkey(it->second);
}

int str2dpID(const std::string& name) {
  const _FWAttrKey* k = str2attrkey(name);
  return k ? int(k->keyID) : int(FW_ATTR_KEY_NONE);
}

std::string dpID2str(int key) {
  auto it = AttrKeyNameMap.find(key);
  return it == AttrKeyNameMap.end() ? std::string() : it->second;
}

bool eint2str(int key, long value, std::string* name) {
  auto table = g_Eint2StrMapsRefs.find(key);
  if (table == g_Eint2StrMapsRefs.end()) {
    LUMOFW_LOG(kLogError, "%s : failed to find key\n\n", "eint2str");
    return false;
  }
  auto it = table->second->find(int32_t(value));
  if (it == table->second->end()) {
    LUMOFW_LOG(kLogError, "%s : failed to find value\n\n", "eint2str");
    return false;
  }
  *name = it->second;
  return true;
}

bool str2eint(int key, const std::string& name, long* value) {
  auto table = g_Str2EintMapsRefs.find(key);
  if (table == g_Str2EintMapsRefs.end()) return false;
  auto it = table->second->find(name);
  if (it == table->second->end()) return false;
  *value = long(it->second);
  return true;
}

const char* dpiState2Str(FWDPIState state) {
  static const char* const kNames[] = {"NONE", "PUNT", "COPY", "DONE"};
  return state < 4 ? kNames[state] : "UNKNOWN";
}

}  // namespace LumoFirewall

extern "C" const char* FW_DPIStateToString(FWDPIState state) { return LumoFirewall::dpiState2Str(state); }
