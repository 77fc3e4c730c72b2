// The restore check's checksum of a stored host configuration.
//
// The managers compare it with their own to tell whether a host kept the
// configuration they sent: the SHA-256 digest of the configuration's
// `transport_node_id`, `host_id` and `config_version`, concatenated in that
// order with nothing between them, each only when present, written as 64
// lower-case hex digits. An empty configuration gives the digest of the
// empty text.
#pragma once

#include <string>
#include <string_view>

#include "talvor/ozn/switching/host_config.pb.h"

namespace ozn::switching {

// SHA-256 of the bytes of `text`, two lower-case hex digits per byte.
std::string Sha256Hex(std::string_view text);

std::string ComputeHostConfigChecksum(const talvor::ozn::switching::HostConfigMsg& config);

}  // namespace ozn::switching
