// How a required name space is matched against a provided one.
//
// A name space is written "name#version"; text without '#' has an empty
// version.  The major version is the run of digits that opens the version,
// after one optional 'v' or 'V', up to the first '.' or '_' or the end:
// "v2_5_0_0" -> 2, "1.0.6.7.15945993" -> 1, "2" -> 2 (leading zeros do not
// count).  A version with no such run ("nover", "", "2beta") is a label and
// is met only by the same text.
//
// A requirement is met by a provided name space of the same name and the
// same major version; what follows the major version (minor, build) may
// differ, and the loader logs such a difference and goes on.
#pragma once

#include <string_view>

namespace hxk {

enum class NameSpaceMatch {
  kOtherName,     // names differ: unrelated
  kExact,         // same text
  kSameMajor,     // same name and major version, the rest differs
  kOtherVersion,  // same name, different major version (or label)
};

NameSpaceMatch MatchNameSpace(std::string_view required, std::string_view provided);

}  // namespace hxk
