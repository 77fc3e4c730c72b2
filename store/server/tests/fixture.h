// The tests' small schema and helpers to make objects of it.
#pragma once

#include <string>

#include "store/server/schema.h"

namespace ozn::velkdb::test {

inline constexpr char kPackage[] = "talvor.ozn.storetest";
inline constexpr char kSwitch[] = "talvor.ozn.storetest.SwitchMsg";
inline constexpr char kPort[] = "talvor.ozn.storetest.PortMsg";
inline constexpr char kStatus[] = "talvor.ozn.storetest.StatusMsg";

// Loaded once per process from the fixture descriptor set.
const Schema& FixtureSchema();

// Serialized SwitchMsg {name, value}.
std::string SwitchBody(const std::string& name, const std::string& value);

}  // namespace ozn::velkdb::test
