#include "lumofw/exceptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace LumoFirewall {

std::string FormatText(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

namespace {

// Display names of the protocol match kinds, by object type − 118.
const char* const kSpecKindName[] = {
    "min protocol spec placeholder", "tcp/udp port", "tcp/udp port range", "/tcp/udp port set",
    "tcp flags", "tcp options", "icmp type", "no state", "dscp", "tcp strict", "tcp sloppy",
    "max protocol spec placeholder",
};

std::string RangeText(int family, const void* start, const void* end) {
  char a[INET6_ADDRSTRLEN] = "", b[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, start, a, sizeof a);
  inet_ntop(family, end, b, sizeof b);
  return FormatText("invalid %s range: %s - %s", family == AF_INET ? "IPv4" : "IPv6", a, b);
}

}  // namespace

CUnsupportedException::CUnsupportedException(const char* text, int value)
    : CLumoFWException(FW_STATUS_NOT_SUPPORTED, FormatText("%s%d", text, value)) {}
CUnsupportedException::CUnsupportedException(const char* text, unsigned value)
    : CLumoFWException(FW_STATUS_NOT_SUPPORTED, FormatText("%s%u", text, value)) {}
CUnsupportedException::CUnsupportedException(const char* text, const char* more)
    : CLumoFWException(FW_STATUS_NOT_SUPPORTED, FormatText("%s%s", text, more)) {}

CInvalidTimeoutException::CInvalidTimeoutException(const char* name)
    : CLumoFWException(58, FormatText("unrecognized timeout %s", name)) {}
CInvalidTimeoutException::CInvalidTimeoutException(unsigned id)
    : CLumoFWException(58, FormatText("unrecognized timeout id %u", id)) {}

CInvalidAddressException::CInvalidAddressException(const char* text, int value)
    : CLumoFWException(33, FormatText("%s: %d", text, value)) {}

CInvalidAddrSetTypeException::CInvalidAddrSetTypeException(int type)
    : CLumoFWException(34, FormatText("invalid addrset type: %d", type)) {}

CInvalidContainerNameException::CInvalidContainerNameException(const std::string& name, const std::string& reason)
    : CLumoFWException(69, "invalid container name: " + name + "(" + reason + ")") {}

CInvalidRuleActionException::CInvalidRuleActionException(unsigned action)
    : CLumoFWException(37, FormatText("invalid rule action: %u", action)) {}

CInsufficientMsgBufException::CInsufficientMsgBufException(unsigned expected, unsigned available)
    : CLumoFWException(9, FormatText("expect %u byte in message buffer, but only get %u bytes", expected, available)) {}

CInvalidIPv4RangeException::CInvalidIPv4RangeException(const in_addr* start, const in_addr* end)
    : CLumoFWException(33, RangeText(AF_INET, start, end)) {}

CInvalidIPv6RangeException::CInvalidIPv6RangeException(const in6_addr* start, const in6_addr* end)
    : CLumoFWException(33, RangeText(AF_INET6, start, end)) {}

CCannotOpenDevException::CCannotOpenDevException(const char* path, int error)
    : CLumoFWException(12, FormatText("cannot open device %s: %d", path, error)) {}

CIoctlException::CIoctlException(const std::string& text, int error)
    : CLumoFWException(error == ENOMEM ? FW_STATUS_KERNEL_NO_MEMORY : FW_STATUS_IOCTL, text) {}

CInvalidL4PortException::CInvalidL4PortException(unsigned port)
    : CLumoFWException(38, FormatText("invalid TCP/UDP port: %u", port)) {}
CInvalidL4PortException::CInvalidL4PortException(const char* text)
    : CLumoFWException(38, FormatText("invalid TCP/UDP port: %s", text)) {}

CInvalidL4PortRangeException::CInvalidL4PortRangeException(unsigned low, unsigned high)
    : CLumoFWException(38, FormatText("invalid TCP/UDP port range: %u - %u", low, high)) {}
CInvalidL4PortRangeException::CInvalidL4PortRangeException(const char* text)
    : CLumoFWException(38, FormatText("invalid TCP/UDP port range: %s", text)) {}

CIntegerOverflowException::CIntegerOverflowException(const char* text, long value)
    : CLumoFWException(17, FormatText("%s: %d", text, static_cast<int>(value))) {}

COutOfMemoryException::COutOfMemoryException(long size)
    : CLumoFWException(8, FormatText("out of memory while trying to alloc %d bytes memory", static_cast<int>(size))) {}

CBufferTooSmallException::CBufferTooSmallException(long size)
    : CLumoFWException(9, FormatText("input buffer of %d bytes is too small", static_cast<int>(size))) {}

CCannotInitializeIOException::CCannotInitializeIOException(int type)
    : CLumoFWException(10, FormatText("cannot initialize IO channel: %d", type)) {}

CUnknownProtocolSpecTypeException::CUnknownProtocolSpecTypeException(int type)
    : CLumoFWException(43, FormatText("unknown protocol spec type: %d", type)) {}

CUnknownMsgBufTypeException::CUnknownMsgBufTypeException(int type)
    : CLumoFWException(3, FormatText("unknown message buffer type: %d", type)) {}

CUnknownIOTypeException::CUnknownIOTypeException(int type)
    : CLumoFWException(15, FormatText("unknown IO channel type: %d", type)) {}

CUnknownSocketTypeException::CUnknownSocketTypeException(int type)
    : CLumoFWException(11, FormatText("unknown socket type: %d", type)) {}

CTooManyL4PortException::CTooManyL4PortException(int count)
    : CLumoFWException(39, FormatText("too many TCP/UDP port: %d", count)) {}
CTooManyL4PortException::CTooManyL4PortException(const char* text)
    : CLumoFWException(39, FormatText("too many TCP/UDP port: %s", text)) {}

CInvalidRuleDirectionException::CInvalidRuleDirectionException(int direction)
    : CLumoFWException(42, FormatText("invalid rule action id: %d", direction)) {}

CInvalidProtocolSpecDirException::CInvalidProtocolSpecDirException(int direction)
    : CLumoFWException(43, FormatText("invalid protocol spec dir (0-2): %d", direction)) {}

CInvalidTCPFlagsException::CInvalidTCPFlagsException(unsigned flags)
    : CLumoFWException(40, FormatText("invalid TCP flags: 0x%04x", flags)) {}

CIDTooLongException::CIDTooLongException(const char* id)
    : CLumoFWException(32, FormatText("id is too long: %s", id)) {}

CTCPOptionsTooLongException::CTCPOptionsTooLongException(int length)
    : CLumoFWException(41, FormatText("TCP options is too long: %d", length)) {}

CDuplicateProtocolSpecException::CDuplicateProtocolSpecException(int objectType)
    : CLumoFWException(43, FormatText("duplicate definition of protocol spec of %s",
                                      objectType >= 118 && objectType <= 129 ? kSpecKindName[objectType - 118]
                                                                             : "unknown")) {}

CUnknownIpfixTemplateTypeException::CUnknownIpfixTemplateTypeException(int type)
    : CLumoFWException(7, FormatText("Unknown template: %d", type)) {}

}  // namespace LumoFirewall
