// Readers of what the store sends for intrusion detection: the signature
// list (a JSON array of {"sid", "rev", "signature"} with the rule text in
// base64) and a context profile's signature references ("10:1,20:2").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace CfgAgent {

// (signature id, revision), ordered by id, then revision.
using SigKey = std::pair<uint32_t, uint32_t>;
using SignatureMap = std::map<SigKey, std::string>;
using SigKeySet = std::set<SigKey>;

// Standard base64 up to the first "=" or character outside the alphabet; a
// final group of two or three characters gives one or two bytes.
std::string DecodeBase64(std::string_view text);

// Comma-separated tokens of two decimal numbers joined by ":"; other tokens
// are passed over.
SigKeySet ParseSignatureRefs(const std::string& text);

// The signature list into `out`. False, with `out` unspecified, when the
// text is not a JSON array or an object lacks one of the three keys or has
// one of another type; elements that are not objects, and objects with a
// zero id or revision, are passed over.
bool ParseSignatureList(const std::string& text, SignatureMap& out);

}  // namespace CfgAgent
