// Fields that carry credentials although their schema gives them no redact
// option. The wire and the schemas stay as peers know them; every text form
// of a message (the RPC printer, the store's log form) masks these too.
#pragma once

#include <string_view>

namespace ozn {

// `full_name` is the field's full protobuf name ("pkg.Message.field").
bool IsUnmarkedCredential(std::string_view full_name);

}  // namespace ozn
