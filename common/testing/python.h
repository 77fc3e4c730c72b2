// The python3 that can import google.protobuf. The first python3 on PATH
// may be a private build without it; the system's /usr/bin/python3 has the
// packaged module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ozn::testing {

// Tries $OZN_PYTHON3, "python3" on PATH, then /usr/bin/python3; returns the
// first that imports google.protobuf, or "" when none does. Looked up once.
const std::string& FindPython3WithProtobuf();
// The same for any module ("scapy.all"); looked up on every call.
std::string FindPython3With(const std::string& module);

// Frames a script builds with scapy: it prints one "name hex" line per
// frame. Empty when no python3 has scapy; a failing script fails the test.
std::map<std::string, std::vector<uint8_t>> ScapyFrames(const std::string& script);

}  // namespace ozn::testing
