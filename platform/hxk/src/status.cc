// Status texts and the errno mapping of user tools.
#include <cerrno>
#include <cstdio>

#include "hxk/status.h"

namespace {

// Turns status codes into text and symbolic names, and converts between status codes and errno
// values. Two constant tables hold the data: one is searched by status for the strings, the other
// is searched in either direction for the errno mapping. The searches are linear and change
// nothing, so they need no lock or set-up; the one thing written is a per-thread buffer for the
// text of an unlisted status. The two tables are independent: a status may have a text and still
// lack an errno row, in which case it becomes EINVAL.
struct Entry {
  HXK_ReturnStatus status;
  const char* name;
  const char* text;
};

// A status missing here has no name and gets the generic unknown text. Find returns the first
// match, so a second row for the same status would never be reached. The order of the rows has no
// other effect.
const Entry kTexts[] = {
    {HXK_OK, "HXK_OK", "Success"},
    {HXK_FAILURE, "HXK_FAILURE", "Failure"},
    {HXK_WOULD_BLOCK, "HXK_WOULD_BLOCK", "Would block"},
    {HXK_NOT_FOUND, "HXK_NOT_FOUND", "Not found"},
    {HXK_BUSY, "HXK_BUSY", "Busy"},
    {HXK_EXISTS, "HXK_EXISTS", "Already exists"},
    {HXK_LIMIT_EXCEEDED, "HXK_LIMIT_EXCEEDED", "Limit exceeded"},
    {HXK_BAD_PARAM, "HXK_BAD_PARAM", "Bad parameter"},
    {HXK_METADATA_READ_ERROR, "HXK_METADATA_READ_ERROR", "Metadata read error"},
    {HXK_READ_ERROR, "HXK_READ_ERROR", "Read error"},
    {HXK_INVALID_NAME, "HXK_INVALID_NAME", "Invalid name"},
    {HXK_INVALID_HANDLE, "HXK_INVALID_HANDLE", "Invalid handle"},
    {HXK_INVALID_ADAPTER, "HXK_INVALID_ADAPTER", "No such device"},
    {HXK_INVALID_PARTITION, "HXK_INVALID_PARTITION", "No such device or address"},
    {HXK_INVALID_MEMMAP, "HXK_INVALID_MEMMAP", "Bad address"},
    {HXK_NO_MEMORY, "HXK_NO_MEMORY", "Out of memory"},
    {HXK_NO_RESOURCES, "HXK_NO_RESOURCES", "Out of resources"},
    {HXK_NO_FREE_HANDLES, "HXK_NO_FREE_HANDLES", "No free handles"},
    {HXK_NUM_HANDLES_EXCEEDED, "HXK_NUM_HANDLES_EXCEEDED", "Too many handles"},
    {HXK_DEPRECATED_NO_FREE_PTR_BLOCKS, "HXK_DEPRECATED_NO_FREE_PTR_BLOCKS", "No space left"},
    {HXK_STATUS_PENDING, "HXK_STATUS_PENDING", "Pending"},
    {HXK_STATUS_FREE, "HXK_STATUS_FREE", "Free"},
    {HXK_NOT_SUPPORTED, "HXK_NOT_SUPPORTED", "Not supported"},
    {HXK_TIMEOUT, "HXK_TIMEOUT", "Timeout"},
    {HXK_READ_ONLY, "HXK_READ_ONLY", "Read only"},
    {HXK_FS_LOCKED, "HXK_FS_LOCKED", "Locked"},
    {HXK_INVALID_ADDRESS, "HXK_INVALID_ADDRESS", "Invalid address"},
    {HXK_VERSION_MISMATCH_MINOR, "HXK_VERSION_MISMATCH_MINOR", "Minor version mismatch"},
    {HXK_VERSION_MISMATCH_MAJOR, "HXK_VERSION_MISMATCH_MAJOR", "Major version mismatch"},
    {HXK_IS_DISCONNECTED, "HXK_IS_DISCONNECTED", "Not connected"},
    {HXK_IS_DISABLED, "HXK_IS_DISABLED", "Disabled"},
    {HXK_NOT_INITIALIZED, "HXK_NOT_INITIALIZED", "Not initialized"},
    {HXK_WAIT_INTERRUPTED, "HXK_WAIT_INTERRUPTED", "Wait interrupted"},
    {HXK_ABORT_NOT_RUNNING, "HXK_ABORT_NOT_RUNNING", "Operation canceled"},
    {HXK_NOT_READY, "HXK_NOT_READY", "Not ready"},
    {HXK_NO_VLAN_SUPPORT, "HXK_NO_VLAN_SUPPORT", "Operation not supported"},
    {HXK_ENETDOWN, "HXK_ENETDOWN", "Network is down"},
    {HXK_ENETUNREACH, "HXK_ENETUNREACH", "Network is unreachable"},
    {HXK_ENETRESET, "HXK_ENETRESET", "Network dropped connection on reset"},
    {HXK_ECONNABORTED, "HXK_ECONNABORTED", "Connection aborted"},
    {HXK_ECONNRESET, "HXK_ECONNRESET", "Connection reset by peer"},
    {HXK_ESHUTDOWN, "HXK_ESHUTDOWN", "Cannot send after shutdown"},
    {HXK_ETOOMANYREFS, "HXK_ETOOMANYREFS", "Too many references"},
    {HXK_ECONNREFUSED, "HXK_ECONNREFUSED", "Connection refused"},
    {HXK_EHOSTDOWN, "HXK_EHOSTDOWN", "Host is down"},
    {HXK_EHOSTUNREACH, "HXK_EHOSTUNREACH", "No route to host"},
    {HXK_EADDRINUSE, "HXK_EADDRINUSE", "Address already in use"},
    {HXK_BROKEN_PIPE, "HXK_BROKEN_PIPE", "Broken pipe"},
    {HXK_NOT_A_DIRECTORY, "HXK_NOT_A_DIRECTORY", "Not a directory"},
    {HXK_IS_A_DIRECTORY, "HXK_IS_A_DIRECTORY", "Is a directory"},
    {HXK_NOT_EMPTY, "HXK_NOT_EMPTY", "Directory not empty"},
    {HXK_NOT_IMPLEMENTED, "HXK_NOT_IMPLEMENTED", "Not implemented"},
    {HXK_NO_ACCESS, "HXK_NO_ACCESS", "Permission denied"},
    {HXK_NO_PERMISSION, "HXK_NO_PERMISSION", "Operation not permitted"},
    {HXK_RESULT_TOO_LARGE, "HXK_RESULT_TOO_LARGE", "Result too large"},
    {HXK_NO_SUCH_ZOMBIE, "HXK_NO_SUCH_ZOMBIE", "No child processes"},
    {HXK_NO_SUCH_CARTEL, "HXK_NO_SUCH_CARTEL", "No such process"},
    {HXK_IS_A_SYMLINK, "HXK_IS_A_SYMLINK", "Too many levels of symbolic links"},
    {HXK_CROSS_DEVICE_LINK, "HXK_CROSS_DEVICE_LINK", "Cross-device link"},
    {HXK_NOT_A_SOCKET, "HXK_NOT_A_SOCKET", "Not a socket"},
    {HXK_ILLEGAL_SEEK, "HXK_ILLEGAL_SEEK", "Illegal seek"},
    {HXK_ADDRFAM_UNSUPP, "HXK_ADDRFAM_UNSUPP", "Address family not supported"},
    {HXK_ALREADY_CONNECTED, "HXK_ALREADY_CONNECTED", "Already connected"},
    {HXK_DEATH_PENDING, "HXK_DEATH_PENDING", "World is dying"},
    {HXK_INVALID_IOCTL, "HXK_INVALID_IOCTL", "Inappropriate ioctl for device"},
    {HXK_EINPROGRESS, "HXK_EINPROGRESS", "Operation now in progress"},
    {HXK_NOT_EXEC, "HXK_NOT_EXEC", "Exec format error"},
    {HXK_CACHE_MISS, "HXK_CACHE_MISS", "Cache miss"},
    {HXK_TOO_MANY_LOCK_HOLDERS, "HXK_TOO_MANY_LOCK_HOLDERS", "Too many lock holders"},
    {HXK_RANK_VIOLATION, "HXK_RANK_VIOLATION", "Lock rank violation"},
    {HXK_TOO_MANY_ELEMENTS, "HXK_TOO_MANY_ELEMENTS", "Too many elements"},
    {HXK_EALREADY, "HXK_EALREADY", "Operation already in progress"},
    {HXK_BUF_TOO_SMALL, "HXK_BUF_TOO_SMALL", "Buffer too small"},
    {HXK_NO_FCNTL_LOCK, "HXK_NO_FCNTL_LOCK", "No locks available"},
    {HXK_EADDRNOTAVAIL, "HXK_EADDRNOTAVAIL", "Address not available"},
    {HXK_EDESTADDRREQ, "HXK_EDESTADDRREQ", "Destination address required"},
    {HXK_EPROTONOSUPPORT, "HXK_EPROTONOSUPPORT", "Protocol not supported"},
    {HXK_EXEC_FILE_BUSY, "HXK_EXEC_FILE_BUSY", "Text file busy"},
    {HXK_EOVERFLOW, "HXK_EOVERFLOW", "Value too large"},
    {HXK_WORK_COMPLETED, "HXK_WORK_COMPLETED", "Work completed"},
    {HXK_WORK_RUNNING, "HXK_WORK_RUNNING", "Work running"},
    {HXK_NO_BUFFERSPACE, "HXK_NO_BUFFERSPACE", "No buffer space available"},
    {HXK_MESSAGE_TOO_LONG, "HXK_MESSAGE_TOO_LONG", "Message too long"},
    {HXK_EPROTOTYPE, "HXK_EPROTOTYPE", "Protocol wrong type for socket"},
    {HXK_STALE_FILEHANDLE, "HXK_STALE_FILEHANDLE", "Stale file handle"},
    {HXK_GENERIC_LINUX_ERROR, "HXK_GENERIC_LINUX_ERROR", "Generic Linux error"},
};

// The errno rows user tools rely on (each errno once).
const struct {
  // Positive, as the errno macros are. Zero has no row, because both conversions settle success
  // before they search.
  int err;
  // Appears in one row only, so the search by status has a single answer too, and a pair in this
  // table survives a trip in both directions: ENOENT gives HXK_NOT_FOUND, which gives ENOENT
  // again. A second row for a status would break that, since the first one found wins.
  HXK_ReturnStatus status;
} kErrnoRows[] = {
    {EINVAL, HXK_FAILURE}, {EAGAIN, HXK_WOULD_BLOCK}, {ENOENT, HXK_NOT_FOUND},
    {EBUSY, HXK_BUSY}, {EEXIST, HXK_EXISTS}, {EFBIG, HXK_LIMIT_EXCEEDED},
    {EIO, HXK_METADATA_READ_ERROR}, {ENAMETOOLONG, HXK_INVALID_NAME}, {EBADF, HXK_INVALID_HANDLE},
    {ENODEV, HXK_INVALID_ADAPTER}, {ENXIO, HXK_INVALID_PARTITION}, {EFAULT, HXK_INVALID_MEMMAP},
    {ENOMEM, HXK_NO_MEMORY}, {EMFILE, HXK_NO_FREE_HANDLES}, {ENFILE, HXK_NUM_HANDLES_EXCEEDED},
    {ENOSPC, HXK_DEPRECATED_NO_FREE_PTR_BLOCKS}, {ENOSYS, HXK_NOT_SUPPORTED},
    {ETIMEDOUT, HXK_TIMEOUT}, {EROFS, HXK_READ_ONLY}, {EADDRINUSE, HXK_FS_LOCKED},
    {ENOTCONN, HXK_IS_DISCONNECTED}, {EINTR, HXK_WAIT_INTERRUPTED},
    {ECANCELED, HXK_ABORT_NOT_RUNNING}, {ENOTSUP, HXK_NO_VLAN_SUPPORT}, {ENETDOWN, HXK_ENETDOWN},
    {ENETUNREACH, HXK_ENETUNREACH}, {ENETRESET, HXK_ENETRESET}, {ECONNABORTED, HXK_ECONNABORTED},
    {ECONNRESET, HXK_ECONNRESET}, {ESHUTDOWN, HXK_ESHUTDOWN}, {ETOOMANYREFS, HXK_ETOOMANYREFS},
    {ECONNREFUSED, HXK_ECONNREFUSED}, {EHOSTDOWN, HXK_EHOSTDOWN},
    {EHOSTUNREACH, HXK_EHOSTUNREACH}, {EPIPE, HXK_BROKEN_PIPE}, {ENOTDIR, HXK_NOT_A_DIRECTORY},
    {EISDIR, HXK_IS_A_DIRECTORY}, {ENOTEMPTY, HXK_NOT_EMPTY}, {EACCES, HXK_NO_ACCESS},
    {EPERM, HXK_NO_PERMISSION}, {ERANGE, HXK_RESULT_TOO_LARGE}, {ECHILD, HXK_NO_SUCH_ZOMBIE},
    {ESRCH, HXK_NO_SUCH_CARTEL}, {ELOOP, HXK_IS_A_SYMLINK}, {EXDEV, HXK_CROSS_DEVICE_LINK},
    {ENOTSOCK, HXK_NOT_A_SOCKET}, {ESPIPE, HXK_ILLEGAL_SEEK}, {EAFNOSUPPORT, HXK_ADDRFAM_UNSUPP},
    {EISCONN, HXK_ALREADY_CONNECTED}, {ENOTTY, HXK_INVALID_IOCTL},
    {EINPROGRESS, HXK_EINPROGRESS}, {ENOEXEC, HXK_NOT_EXEC}, {EUSERS, HXK_TOO_MANY_LOCK_HOLDERS},
    {EDEADLK, HXK_RANK_VIOLATION}, {E2BIG, HXK_TOO_MANY_ELEMENTS}, {EALREADY, HXK_EALREADY},
    {ENOLCK, HXK_NO_FCNTL_LOCK}, {EADDRNOTAVAIL, HXK_EADDRNOTAVAIL},
    {EDESTADDRREQ, HXK_EDESTADDRREQ}, {EPROTONOSUPPORT, HXK_EPROTONOSUPPORT},
    {ETXTBSY, HXK_EXEC_FILE_BUSY}, {EOVERFLOW, HXK_EOVERFLOW}, {ENOBUFS, HXK_NO_BUFFERSPACE},
    {EMSGSIZE, HXK_MESSAGE_TOO_LONG}, {EPROTOTYPE, HXK_EPROTOTYPE}, {ESTALE, HXK_STALE_FILEHANDLE},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for an
// unlisted status. Each caller picks its own answer to null: hxk_StatusToString makes up a text,
// hxk_StatusName passes the null on.
const Entry* Find(HXK_ReturnStatus status) {
  for (const Entry& e : kTexts) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Never returns null, so the result can go straight into a message. A listed status yields a
// string literal that stays valid; an unlisted one yields this thread's buffer, so a caller that
// keeps the text must copy it.
const char* hxk_StatusToString(HXK_ReturnStatus status) {
  if (const Entry* e = Find(status)) return e->text;
  // One buffer per thread keeps the pointer valid until the next unknown code.
  thread_local char unknown[32];
  // The prefix takes 15 characters, and a 32-bit value at most 10 more with its 0x, so with the
  // terminator 26 of the 32 bytes are used. An unlisted 0x7b, for example, would read "Unknown
  // status 0x7b".
  snprintf(unknown, sizeof unknown, "Unknown status %#x", status);
  return unknown;
}

// Shares the buffer for unlisted codes with hxk_StatusToString, so a call to either one overwrites
// the text the other returned on this thread.
const char* HXK_ReturnStatusToString(HXK_ReturnStatus status) { return hxk_StatusToString(status); }

// Gives the identifier as spelled in the source, such as "HXK_BUSY", where hxk_StatusToString
// gives "Busy". Unlike that function it returns null for an unlisted status, so check the result
// before printing it.
const char* hxk_StatusName(HXK_ReturnStatus status) {
  const Entry* e = Find(status);
  return e ? e->name : nullptr;
}

// Expects the positive errno value. A negated one matches no row and ends as HXK_FAILURE: ENOENT
// gives HXK_NOT_FOUND, but -ENOENT gives HXK_FAILURE.
HXK_ReturnStatus hxk_ErrnoToStatus(int err) {
  if (err == 0) return HXK_OK;
  for (const auto& row : kErrnoRows) {
    if (row.err == err) return row.status;
  }
  // The same status that EINVAL maps to, so a caller cannot tell an unlisted errno from EINVAL.
  return HXK_FAILURE;
}

// Returns zero for HXK_OK alone, since no row holds a zero errno and the fallback is not zero
// either; a failure therefore cannot turn into success on the way to a user tool.
int hxk_StatusToErrno(HXK_ReturnStatus status) {
  if (status == HXK_OK) return 0;
  for (const auto& row : kErrnoRows) {
    if (row.status == status) return row.err;
  }
  // Reached by each status without a row, which makes the conversion lossy: HXK_BAD_PARAM becomes
  // EINVAL, and hxk_ErrnoToStatus turns that into HXK_FAILURE. Code that needs the exact status
  // has to keep it rather than recover it from the errno.
  return EINVAL;
}

}  // extern "C"
