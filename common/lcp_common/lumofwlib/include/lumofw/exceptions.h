// Failures inside the library: every one is a CLumoFWException carrying a
// status; the C boundary returns that status (any other exception gives 5).
#pragma once

#include <netinet/in.h>

#include <exception>
#include <string>

#include "lumofw/lumofw.h"

namespace LumoFirewall {

// printf into a string, cut at 255 characters as every exception text is.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text and status both live here, and the subclasses below add no fields. A handler can therefore
// catch this base by reference and still read everything, and even a copy sliced to the base loses
// only the concrete type.
class CLumoFWException : public std::exception {
 public:
  CLumoFWException() : m_retcode(FW_STATUS_UNKNOWN) {}
  // Takes text without a status, so the code stays FW_STATUS_UNKNOWN. Unlike the protected
  // constructor, it stores the text at full length.
  explicit CLumoFWException(const std::string& text) : m_text(text), m_retcode(FW_STATUS_UNKNOWN) {}
  CLumoFWException(const CLumoFWException&) = default;
  ~CLumoFWException() override = default;
  // The pointer refers to the exception's own string. Copy the text if it must outlive the object.
  const char* what() const noexcept override { return m_text.c_str(); }
  virtual FWStatus_t retcode() const { return m_retcode; }

 protected:
  // The way subclasses set a status of their own. The 255-character cut is made here, after a
  // subclass has joined its pieces, so prefixes count towards it and the end of the text is what
  // gets lost. Shorter text is kept whole.
  CLumoFWException(FWStatus_t status, const std::string& text) : m_text(text.substr(0, 255)), m_retcode(status) {}

 private:
  std::string m_text;
  FWStatus_t m_retcode;
};

class CUnsupportedException : public CLumoFWException {
 public:
  // The text must not be null, because it is turned into a std::string on the way to the base.
  CUnsupportedException(FWStatus_t status, const char* text) : CLumoFWException(status, text) {}
  explicit CUnsupportedException(const char* text) : CLumoFWException(FW_STATUS_NOT_SUPPORTED, text) {}
  CUnsupportedException(const char* text, int value);
  // With both an int and an unsigned form, a long or 64-bit value matches neither better and the
  // call does not compile. Cast such a value first; a uint16_t promotes to int and picks the form
  // above.
  CUnsupportedException(const char* text, unsigned value);
  CUnsupportedException(const char* text, const char* more);
};

class CInvalidTimeoutException : public CLumoFWException {
 public:
  explicit CInvalidTimeoutException(const char* name);
  explicit CInvalidTimeoutException(unsigned id);
};

class CInvalidAddressException : public CLumoFWException {
 public:
  // Shares status 33 with CInvalidEtherRangeException, so a caller that sees just the number
  // cannot tell the two apart; the text has to.
  explicit CInvalidAddressException(const std::string& text) : CLumoFWException(33, text) {}
  CInvalidAddressException(const char* text, int value);
};

class CInvalidAddrSetTypeException : public CLumoFWException {
 public:
  explicit CInvalidAddrSetTypeException(int type);
};

class CInvalidContainerNameException : public CLumoFWException {
 public:
  CInvalidContainerNameException(const std::string& name, const std::string& reason);
};

class CInvalidRuleActionException : public CLumoFWException {
 public:
  explicit CInvalidRuleActionException(unsigned action);
};

class CInsufficientMsgBufException : public CLumoFWException {
 public:
  CInsufficientMsgBufException(unsigned expected, unsigned available);
};

class CInvalidEtherRangeException : public CLumoFWException {
 public:
  explicit CInvalidEtherRangeException(const std::string& text) : CLumoFWException(33, text) {}
};

class CInvalidIPv4RangeException : public CLumoFWException {
 public:
  CInvalidIPv4RangeException(const in_addr* start, const in_addr* end);
};

class CInvalidIPv6RangeException : public CLumoFWException {
 public:
  CInvalidIPv6RangeException(const in6_addr* start, const in6_addr* end);
};

class CCannotOpenDevException : public CLumoFWException {
 public:
  CCannotOpenDevException(const char* path, int error);
};

class CIoctlException : public CLumoFWException {
 public:
  CIoctlException(const std::string& text, int error);
};

class CPortNotFoundException : public CLumoFWException {
 public:
  explicit CPortNotFoundException(const char* text) : CLumoFWException(21, text) {}
};

class CInvalidL4PortException : public CLumoFWException {
 public:
  // A plain literal 0 is ambiguous between this form and the const char* one, so write 0u. A
  // negative int converts silently: -1 arrives as 4294967295.
  explicit CInvalidL4PortException(unsigned port);
  explicit CInvalidL4PortException(const char* text);
  // Goes through c_str(), so text after an embedded NUL is dropped. The pointer need only last for
  // this call, as the base keeps its own copy.
  explicit CInvalidL4PortException(const std::string& text) : CInvalidL4PortException(text.c_str()) {}
};

class CInvalidL4PortRangeException : public CLumoFWException {
 public:
  CInvalidL4PortRangeException(unsigned low, unsigned high);
  explicit CInvalidL4PortRangeException(const char* text);
};

class CIntegerOverflowException : public CLumoFWException {
 public:
  CIntegerOverflowException(const char* text, long value);
};

class COutOfMemoryException : public CLumoFWException {
 public:
  explicit COutOfMemoryException(long size);
};

class CBufferTooSmallException : public CLumoFWException {
 public:
  explicit CBufferTooSmallException(long size);
};

class CCannotOpenFileException : public CLumoFWException {
 public:
  // The path comes first, so the cut at 255 eats into the reason: a path of 252 characters plus
  // the 3 of " : " leaves no room for it.
  CCannotOpenFileException(const std::string& path, const std::string& reason)
      : CLumoFWException(12, path + " : " + reason) {}
};

class CCannotInitializeIOException : public CLumoFWException {
 public:
  explicit CCannotInitializeIOException(int type);
};

class CUnknownProtocolSpecTypeException : public CLumoFWException {
 public:
  explicit CUnknownProtocolSpecTypeException(int type);
};

class CUnknownMsgBufTypeException : public CLumoFWException {
 public:
  explicit CUnknownMsgBufTypeException(int type);
};

class CUnknownIOTypeException : public CLumoFWException {
 public:
  explicit CUnknownIOTypeException(int type);
};

class CUnknownSocketTypeException : public CLumoFWException {
 public:
  explicit CUnknownSocketTypeException(int type);
};

class CTooManyL4PortException : public CLumoFWException {
 public:
  explicit CTooManyL4PortException(int count);
  explicit CTooManyL4PortException(const char* text);
};

class CInvalidRuleDirectionException : public CLumoFWException {
 public:
  explicit CInvalidRuleDirectionException(int direction);
};

class CInvalidProtocolSpecDirException : public CLumoFWException {
 public:
  explicit CInvalidProtocolSpecDirException(int direction);
};

class CInvalidTCPFlagsException : public CLumoFWException {
 public:
  explicit CInvalidTCPFlagsException(unsigned flags);
};

class CIDTooLongException : public CLumoFWException {
 public:
  explicit CIDTooLongException(const char* id);
};

class CTCPOptionsTooLongException : public CLumoFWException {
 public:
  explicit CTCPOptionsTooLongException(int length);
};

class CDuplicateProtocolSpecException : public CLumoFWException {
 public:
  explicit CDuplicateProtocolSpecException(int objectType);
};

class CSocketException : public CLumoFWException {
 public:
  explicit CSocketException(const std::string& text) : CLumoFWException(11, text) {}
};

class CIpfixPacketFullException : public CLumoFWException {
 public:
  // Takes no details, so status 50 and the type are what identify this case to a handler.
  CIpfixPacketFullException() : CLumoFWException(50, "") {}
};

class CInvalidInputDataException : public CLumoFWException {
 public:
  explicit CInvalidInputDataException(const std::string& text) : CLumoFWException(4, text) {}
};

class CUnknownIpfixTemplateTypeException : public CLumoFWException {
 public:
  explicit CUnknownIpfixTemplateTypeException(int type);
};

class CIpfixFWException : public CLumoFWException {
 public:
  explicit CIpfixFWException(const std::string& text) : CLumoFWException(6, text) {}
};

class CInvalidAttrKey : public CLumoFWException {
 public:
  // The prefix takes 22 of the 255 characters, which leaves 233 for the caller's text. Statuses
  // 66, 67 and 68 keep a bad key, a bad value and an unmapped value apart.
  explicit CInvalidAttrKey(const std::string& text) : CLumoFWException(66, "invalid attribute key " + text) {}
};

class CInvalidAttrValue : public CLumoFWException {
 public:
  explicit CInvalidAttrValue(const std::string& text) : CLumoFWException(67, "invalid attribute value " + text) {}
};

class CUnmappedEIntAttribute : public CLumoFWException {
 public:
  explicit CUnmappedEIntAttribute(const std::string& text)
      : CLumoFWException(68, "unmapped attribute value " + text) {}
};

class CInvalidUidException : public CLumoFWException {
 public:
  // The text is fixed and does not name the uid, so a caller that needs it in a log must add it.
  CInvalidUidException() : CLumoFWException(70, "missing uid to sid mapping") {}
};

}  // namespace LumoFirewall
