// The names of the attribute keys and of the values of the enumerated keys,
// generated from the firewall's layer-7 vocabulary (the rule library's data
// file) so that both sides name a value alike.
#pragma once

#include <cstdint>

namespace lumo {

extern const char* const pfa_keyid2str_array[];
extern const uint32_t pfa_keyid2str_array_length;
extern const char* const APP_ID_value2str[];
extern const uint32_t APP_ID_value2str_length;
extern const char* const TLS_VERSION_value2str[];
extern const uint32_t TLS_VERSION_value2str_length;
extern const char* const TLS_CIPHER_SUITE_value2str[];
extern const uint32_t TLS_CIPHER_SUITE_value2str_length;
extern const char* const CIFS_SMB_VERSION_value2str[];
extern const uint32_t CIFS_SMB_VERSION_value2str_length;
extern const char* const HTTP_METHOD_value2str[];
extern const uint32_t HTTP_METHOD_value2str_length;
extern const char* const FTP_COMMAND_value2str[];
extern const uint32_t FTP_COMMAND_value2str_length;

}  // namespace lumo
