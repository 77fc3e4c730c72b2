// The layer-7 tables against the data file they are generated from: every
// key and every named value is found by name and by number, both ways.
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/l7_tables.h"
#include "lumofw/log.h"

namespace LumoFirewall {
namespace {

// Compares the built-in layer-7 tables with the tab-separated data file, so that a table out of
// step with its source fails here. Read turns the file into key and value rows; one test looks up
// each key row by name and by both ids, the other each value row by number and by name. A last
// test covers lookups that miss, counting the warnings they log, and a few fixed rows that do not
// depend on the file.
struct KeyLine {
  int id, mpId, kind, discovery, slow, fast, addressType;
  std::string name;
};
// The key is held by name, as in the file, and resolved to its id only when the row is tested.
struct ValueLine {
  std::string key;
  int32_t number;
  std::string name;
};

struct DataFile {
  std::vector<KeyLine> keys;
  std::vector<ValueLine> values;
};

// Lines starting with '#' and empty lines are skipped. Any other line must begin with "key" and 8
// more fields or "value" and 3 more; one that does not is reported as a failure and reading goes
// on. A file that cannot be opened leaves both lists empty, which the row counts in the tests then
// catch.
DataFile Read() {
  DataFile d;
  std::ifstream in(LUMOFW_DATA_FILE);
  EXPECT_TRUE(in.good()) << LUMOFW_DATA_FILE;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string kind;
    std::getline(f, kind, '\t');
    std::vector<std::string> fields;
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    // Base 0 lets the file use decimal or 0x numbers; it also means that a leading 0 would be read
    // as octal.
    auto num = [](const std::string& t) { return int(std::stol(t, nullptr, 0)); };
    if (kind == "key" && fields.size() == 8) {
      // The name is the second column in the file but the last member here, so fields[1] comes at
      // the end.
      d.keys.push_back({num(fields[0]), num(fields[2]), num(fields[3]), num(fields[4]), num(fields[5]),
                        num(fields[6]), num(fields[7]), fields[1]});
    } else if (kind == "value" && fields.size() == 3) {
      d.values.push_back({fields[0], int32_t(num(fields[1])), fields[2]});
    } else {
      ADD_FAILURE() << "unreadable line: " << line;
    }
  }
  return d;
}

TEST(FwL7Tables, EveryKeyByNameAndBothIds) {
  const DataFile d = Read();
  ASSERT_EQ(d.keys.size(), 17u);
  for (const KeyLine& k : d.keys) {
    const _FWAttrKey* byName = str2attrkey(k.name);
    ASSERT_NE(byName, nullptr) << k.name;
    // Compares pointers, not contents: the three lookups must lead to one and the same row.
    EXPECT_EQ(byName, dpID2attrkey(k.id)) << k.name;
    EXPECT_EQ(byName, mpID2attrkey(k.mpId)) << k.name;
    EXPECT_EQ(byName->keyID, k.id);
    EXPECT_EQ(byName->valueType, k.kind);
    EXPECT_EQ(byName->discovery, k.discovery);
    EXPECT_EQ(byName->toSlowPath, uint32_t(k.slow));
    EXPECT_EQ(byName->toFastPath, uint32_t(k.fast));
    EXPECT_EQ(dpID2str(k.id), k.name);
    // A local copy, because the lookup is handed a writable character pointer.
    std::string name = k.name;
    EXPECT_EQ(FWAttribute_str2key(name.data()), k.id);
    FWAttrIDValType type{};
    ASSERT_TRUE(FWAttribute_key2type(k.id, &type));
    EXPECT_EQ(int(type), k.addressType);
  }
}

TEST(FwL7Tables, EveryValueByNameAndNumber) {
  const DataFile d = Read();
  // For each key, the number of the first row with a given name; emplace leaves an existing entry
  // alone, so later rows cannot replace it.
  std::map<std::string, std::map<std::string, int32_t>> firstNumber;
  std::map<std::string, unsigned> rows;
  for (const ValueLine& v : d.values) {
    const int key = str2dpID(v.key);
    ASSERT_NE(key, FW_ATTR_KEY_NONE) << v.key;
    std::string name;
    ASSERT_TRUE(eint2str(key, v.number, &name)) << v.key << " " << v.number;
    EXPECT_EQ(name, v.name);
    long number = 0;
    ASSERT_TRUE(str2eint(key, v.name, &number)) << v.name;
    // Where two numbers share a name the first row's number answers.
    firstNumber[v.key].emplace(v.name, v.number);
    EXPECT_EQ(number, firstNumber[v.key][v.name]) << v.name;
    if (key == FW_ATTR_APP_ID) {
      EXPECT_EQ(FWAttribute_APP_ID_value2str(v.number), v.name);
    }
    ++rows[v.key];
  }
  EXPECT_EQ(rows["APP_ID"], 1977u);
  EXPECT_EQ(g_APP_ID_int2str_map.size(), 1977u);
  // Five more numbers than names: 245 - 240 = 5 rows repeat a name already taken, and going from
  // name to number they give way to the earlier row.
  EXPECT_EQ(g_TLS_CIPHER_SUITE_int2str_map.size(), 245u);
  EXPECT_EQ(g_TLS_CIPHER_SUITE_str2int_map.size(), 240u);
  EXPECT_EQ(g_Eint2StrMapsRefs.size(), 6u);
  EXPECT_EQ(g_Str2EintMapsRefs.size(), 6u);
}

// Global because the logger callback gets no context argument through which a test could pass its
// own list.
std::vector<std::string> g_warnings;
void Capture(int, const char* format, va_list args) {
  char text[512];
  // Bounded by the buffer, so a longer message is cut at 511 characters.
  vsnprintf(text, sizeof text, format, args);
  g_warnings.push_back(text);
}

TEST(FwL7Tables, MissesAndKnownRows) {
  FW_RegisterLogger(Capture, 6);
  // Names must match exactly: wrong case, a trailing space and an empty name all miss and give 17,
  // which is no key's id.
  for (const char* miss : {"app_id", "APP_ID ", ""}) {
    std::string name = miss;
    EXPECT_EQ(FWAttribute_str2key(name.data()), 17) << miss;
  }
  EXPECT_EQ(FWAttribute_APP_ID_value2str(1976), "unknown");
  EXPECT_EQ(FWAttribute_APP_ID_value2str(-2), "unknown");
  FWAttrIDValType type{};
  EXPECT_FALSE(FWAttribute_key2type(17, &type));
  // Taken off before the remaining lookups, so their misses are not counted. The six warnings are
  // three names, two values and one type, one for each miss.
  FW_UnregisterLogger();
  EXPECT_EQ(g_warnings.size(), 6u);
  EXPECT_NE(g_warnings[0].find("attribute literal string name app_id not found"), std::string::npos);

  EXPECT_EQ(FWAttribute_APP_ID_value2str(81), "APP_HTTP");
  EXPECT_EQ(FWAttribute_APP_ID_value2str(1975), "APP_BITTOWEB");
  EXPECT_EQ(mpID2attrkey(10013), nullptr);
  EXPECT_EQ(mpID2attrkey(10012)->keyID, FW_ATTR_TB_DOW_ID);
  EXPECT_EQ(dpID2attrkey(17), nullptr);
  EXPECT_EQ(dpID2str(17), "");
  long number = 0;
  // The same name can stand for different numbers under different keys: GET is 0 as an HTTP method
  // and 2 as an FTP command.
  EXPECT_TRUE(str2eint(FW_ATTR_HTTP_METHOD, "GET", &number));
  EXPECT_EQ(number, 0);
  EXPECT_TRUE(str2eint(FW_ATTR_FTP_COMMAND, "GET", &number));
  EXPECT_EQ(number, 2);
  EXPECT_TRUE(str2eint(FW_ATTR_TLS_CIPHER_SUITE, "TLS_ECDH_ECDSA_WITH_NULL_SHA", &number));
  EXPECT_EQ(number, 0x47);
  std::string name;
  EXPECT_FALSE(eint2str(FW_ATTR_HTTP_PATH, 0, &name));  // not an enumerated key
  EXPECT_STREQ(FW_DPIStateToString(3), "DONE");
  EXPECT_STREQ(FW_DPIStateToString(4), "UNKNOWN");
}

}  // namespace
}  // namespace LumoFirewall
