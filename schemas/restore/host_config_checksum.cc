/*
 * Joins up to three fields of a host configuration into one text and passes it to a general
 * SHA-256 helper, which returns the digest as hex.
 */
#include "schemas/restore/host_config_checksum.h"

#include <openssl/sha.h>

namespace ozn::switching {

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // The unsigned loop variable keeps both table indexes within 0 to 15: byte 0xaf picks entries 10
  // and 15, giving "af".
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

std::string ComputeHostConfigChecksum(const talvor::ozn::switching::HostConfigMsg& config) {
  std::string text;
  if (config.has_transport_node_id()) text += config.transport_node_id();
  if (config.has_host_id()) text += config.host_id();
  if (config.has_config_version()) text += config.config_version();
  return Sha256Hex(text);
}

}  // namespace ozn::switching
