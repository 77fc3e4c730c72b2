// Readable rows in test failures.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "agents/config/statecache/types.h"

namespace CfgAgent {

// Lets GoogleTest, which finds PrintTo by argument-dependent lookup, show a row field by field in
// a failure, with its object and property types as text.
inline void PrintTo(const VelkDBUpdateMsg& r, std::ostream* os) {
  *os << "{" << ObjTypeToString(r.objectType) << ", id " << ::testing::PrintToString(r.objectId) << ", "
      << PropertyTypeToString(r.propertyType) << ", op " << r.operation << ", value "
      << ::testing::PrintToString(r.propertyValue) << "}";
}

}  // namespace CfgAgent
