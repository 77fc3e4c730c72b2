// Store uuids as text: the two 64-bit halves of a uuid message, each most
// significant byte first, in the hyphenated 8-4-4-4-12 form.
#pragma once

#include <cstdint>
#include <string>

namespace ozn::exporter::firewall {

// 36 lower-case characters.
std::string UuidToText(uint64_t left, uint64_t right);

// Reads 16 byte pairs grouped 8-4-4-4-12 digits with hyphens between the
// groups; a pair is one or two hex digits, and text after the last pair is
// not read. False, with the outputs untouched, when fewer than 16 pairs
// read.
bool UuidFromText(const std::string& text, uint64_t& left, uint64_t& right);

}  // namespace ozn::exporter::firewall
