// Address and MAC text of the module, and the string routines it has in
// place of a C library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

size_t LUMOstrlen(const char* text);
// 0 for an empty text or a zero limit, else the length up to the limit.
size_t LUMOstrnlen(const char* text, size_t limit);
// The decimal value of exactly `length` characters, unchecked.
uint32_t LUMOAtoi(const char* text, uint32_t length);

// One to four parts (decimal, 0x hexadecimal or 0 octal), the last filling
// the bytes left; 1 and the address in network order, or 0.
int lumo_inet_aton(const char* text, uint32_t* addr);
int lumo_inet_pton4(const char* text, uint32_t* addr);
int lumo_inet_pton6(const char* text, uint8_t addr[16]);
// The buffer, or null when the text does not fit.
char* lumo_inet_ntoa_r(uint32_t addr, char* buf, size_t size);
// Into one module buffer: not for concurrent callers.
char* lumo_inet_ntoa(uint32_t addr);
char* lumo_inet_ntop4(const uint8_t addr[4], char* buf, size_t size);
char* lumo_inet_ntop6(const uint8_t addr[16], char* buf, size_t size);

// "%x:%x:%x:%x:%x:%x" with each value at most 255; 0 or 0xbad0001.
HXK_ReturnStatus LUMOConvertMACAddressToBinary(const char* text, uint8_t mac[6]);
// Appends "%0x " per byte to `text`, bounded by `size`; 0.
HXK_ReturnStatus LUMOConvertMACBinaryToString(const uint8_t mac[6], char* text, uint8_t size);

}  // namespace lumo
