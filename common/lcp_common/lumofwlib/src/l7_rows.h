// The rows of the layer-7 vocabulary as generated from data/l7_attributes.tsv.
#pragma once

#include <cstdint>

namespace LumoFirewall::l7rows {

struct KeyRow {
  int id;
  const char* name;
  int mpId;
  int valueKind;
  int discovery;
  int toSlowPath;
  int toFastPath;
  int addressValueType;
};

struct ValueRow {
  int32_t number;
  const char* name;
};

struct ValueList {
  int key;
  const char* keyName;
  const ValueRow* rows;
  unsigned count;
};

extern const KeyRow kKeys[];
extern const unsigned kKeyCount;
extern const ValueList kValueLists[];
extern const unsigned kValueListCount;

}  // namespace LumoFirewall::l7rows
