/* Status codes: 0 is success, failures are 0xbad0001 and up.  The values are
 * fixed: modules and user tools compare them numerically. */
#ifndef HXK_STATUS_H
#define HXK_STATUS_H

#include "hxk/types.h"

/* Gives the platform its shared vocabulary of results: a plain 32-bit integer type, one list that
   pairs each name with its number, and calls that turn a code into text, into its name, or to and
   from errno. The list is an X macro, so whoever expands it passes in a macro that shapes each
   pair; here it is expanded once, to make the constants. Callers test a result against HXK_OK,
   which is zero, and any other value is a failure or a state such as HXK_STATUS_PENDING. Since the
   type is an integer and not the enum, it can also carry numbers that have no entry, which is why
   the calls below define an answer for unknown codes. */
typedef hxk_uint32 HXK_ReturnStatus;

/* X(name, value): the one list behind the constants, texts and errno maps. */
#define HXK_STATUS_LIST(X)                          \
  X(HXK_OK, 0x0)                                    \
  X(HXK_FAILURE, 0xbad0001)                         \
  X(HXK_WOULD_BLOCK, 0xbad0002)                     \
  X(HXK_NOT_FOUND, 0xbad0003)                       \
  X(HXK_BUSY, 0xbad0004)                            \
  X(HXK_EXISTS, 0xbad0005)                          \
  X(HXK_LIMIT_EXCEEDED, 0xbad0006)                  \
  X(HXK_BAD_PARAM, 0xbad0007)                       \
  X(HXK_METADATA_READ_ERROR, 0xbad0008)             \
  X(HXK_READ_ERROR, 0xbad000b)                      \
  X(HXK_INVALID_NAME, 0xbad000d)                    \
  X(HXK_INVALID_HANDLE, 0xbad000e)                  \
  X(HXK_INVALID_ADAPTER, 0xbad000f)                 \
  X(HXK_INVALID_PARTITION, 0xbad0011)               \
  X(HXK_INVALID_MEMMAP, 0xbad0013)                  \
  X(HXK_NO_MEMORY, 0xbad0014)                       \
  X(HXK_NO_RESOURCES, 0xbad0017)                    \
  X(HXK_NO_FREE_HANDLES, 0xbad0018)                 \
  X(HXK_NUM_HANDLES_EXCEEDED, 0xbad0019)            \
  X(HXK_DEPRECATED_NO_FREE_PTR_BLOCKS, 0xbad001a)   \
  X(HXK_STATUS_PENDING, 0xbad001d)                  \
  X(HXK_STATUS_FREE, 0xbad001e)                     \
  X(HXK_NOT_SUPPORTED, 0xbad0020)                   \
  X(HXK_TIMEOUT, 0xbad0021)                         \
  X(HXK_READ_ONLY, 0xbad0022)                       \
  X(HXK_FS_LOCKED, 0xbad0024)                       \
  X(HXK_INVALID_ADDRESS, 0xbad0026)                 \
  X(HXK_VERSION_MISMATCH_MINOR, 0xbad002b)          \
  X(HXK_VERSION_MISMATCH_MAJOR, 0xbad002c)          \
  X(HXK_IS_DISCONNECTED, 0xbad002e)                 \
  X(HXK_IS_DISABLED, 0xbad0030)                     \
  X(HXK_NOT_INITIALIZED, 0xbad0031)                 \
  X(HXK_WAIT_INTERRUPTED, 0xbad0032)                \
  X(HXK_ABORT_NOT_RUNNING, 0xbad0038)               \
  X(HXK_NOT_READY, 0xbad0039)                       \
  X(HXK_NO_VLAN_SUPPORT, 0xbad003c)                 \
  X(HXK_ENETDOWN, 0xbad0047)                        \
  X(HXK_ENETUNREACH, 0xbad0048)                     \
  X(HXK_ENETRESET, 0xbad0049)                       \
  X(HXK_ECONNABORTED, 0xbad004a)                    \
  X(HXK_ECONNRESET, 0xbad004b)                      \
  X(HXK_ESHUTDOWN, 0xbad004d)                       \
  X(HXK_ETOOMANYREFS, 0xbad004e)                    \
  X(HXK_ECONNREFUSED, 0xbad004f)                    \
  X(HXK_EHOSTDOWN, 0xbad0050)                       \
  X(HXK_EHOSTUNREACH, 0xbad0051)                    \
  X(HXK_EADDRINUSE, 0xbad0052)                      \
  X(HXK_BROKEN_PIPE, 0xbad0053)                     \
  X(HXK_NOT_A_DIRECTORY, 0xbad0054)                 \
  X(HXK_IS_A_DIRECTORY, 0xbad0055)                  \
  X(HXK_NOT_EMPTY, 0xbad0056)                       \
  X(HXK_NOT_IMPLEMENTED, 0xbad0057)                 \
  X(HXK_NO_ACCESS, 0xbad005a)                       \
  X(HXK_NO_PERMISSION, 0xbad005b)                   \
  X(HXK_RESULT_TOO_LARGE, 0xbad005d)                \
  X(HXK_NO_SUCH_ZOMBIE, 0xbad0061)                  \
  X(HXK_NO_SUCH_CARTEL, 0xbad0062)                  \
  X(HXK_IS_A_SYMLINK, 0xbad0063)                    \
  X(HXK_CROSS_DEVICE_LINK, 0xbad0064)               \
  X(HXK_NOT_A_SOCKET, 0xbad0065)                    \
  X(HXK_ILLEGAL_SEEK, 0xbad0066)                    \
  X(HXK_ADDRFAM_UNSUPP, 0xbad0067)                  \
  X(HXK_ALREADY_CONNECTED, 0xbad0068)               \
  X(HXK_DEATH_PENDING, 0xbad0069)                   \
  X(HXK_INVALID_IOCTL, 0xbad0086)                   \
  X(HXK_EINPROGRESS, 0xbad0088)                     \
  X(HXK_NOT_EXEC, 0xbad009b)                        \
  X(HXK_CACHE_MISS, 0xbad00a5)                      \
  X(HXK_TOO_MANY_LOCK_HOLDERS, 0xbad00a7)           \
  X(HXK_RANK_VIOLATION, 0xbad00a9)                  \
  X(HXK_TOO_MANY_ELEMENTS, 0xbad00b4)               \
  X(HXK_EALREADY, 0xbad00da)                        \
  X(HXK_BUF_TOO_SMALL, 0xbad00db)                   \
  X(HXK_NO_FCNTL_LOCK, 0xbad00e7)                   \
  X(HXK_EADDRNOTAVAIL, 0xbad00fc)                   \
  X(HXK_EDESTADDRREQ, 0xbad00fd)                    \
  X(HXK_EPROTONOSUPPORT, 0xbad0104)                 \
  X(HXK_EXEC_FILE_BUSY, 0xbad010d)                  \
  X(HXK_EOVERFLOW, 0xbad0113)                       \
  X(HXK_WORK_COMPLETED, 0xbad0118)                  \
  X(HXK_WORK_RUNNING, 0xbad0119)                    \
  X(HXK_NO_BUFFERSPACE, 0xbad0125)                  \
  X(HXK_MESSAGE_TOO_LONG, 0xbad0129)                \
  X(HXK_EPROTOTYPE, 0xbad0144)                      \
  X(HXK_STALE_FILEHANDLE, 0xbad0147)                \
  X(HXK_GENERIC_LINUX_ERROR, 0x2bad0000)

/* Shapes one list entry as an enumerator: X(HXK_BUSY, 0xbad0004) becomes "HXK_BUSY = 0xbad0004,".
   The value is written out for each entry and not counted up from the one before, so the gaps in
   the list stay, and adding or moving a row cannot renumber the others. The macro is dropped right
   after use, so it does not leak into files that include this one. */
#define HXK_STATUS_ENUM_(name, value) name = value,
/* The enum has no name because results travel as HXK_ReturnStatus; in C++ an enumerator converts
   to that integer without a cast, while the reverse would need one. Even the largest value,
   0x2bad0000 (732758016), fits a signed 32-bit int, so comparing a constant with the unsigned type
   changes no value. The compiler accepts two names with the same number without complaint, so a
   new row must be checked by hand for a value already taken. */
enum { HXK_STATUS_LIST(HXK_STATUS_ENUM_) };
#undef HXK_STATUS_ENUM_

/* Going through errno and back can lose the code: statuses without a row all become EINVAL, so the
   original cannot be told from the result. Keep the status itself where the exact cause matters. */
HXK_EXTERN_C_BEGIN

/* Text of a status; never null.  Unknown codes read "Unknown status 0x...". */
const char *hxk_StatusToString(HXK_ReturnStatus status);
/* Same table for user-side callers. */
const char *HXK_ReturnStatusToString(HXK_ReturnStatus status);
/* The symbolic name ("HXK_NOT_FOUND"), or null for an unknown code. */
const char *hxk_StatusName(HXK_ReturnStatus status);

/* errno -> status: 0 gives HXK_OK, an errno without a row HXK_FAILURE. */
HXK_ReturnStatus hxk_ErrnoToStatus(int err);
/* status -> errno, the inverse of the table above: HXK_OK gives 0, a status
 * without a row EINVAL. */
int hxk_StatusToErrno(HXK_ReturnStatus status);

/* Closes the block opened above the calls; a new declaration belongs before this line to get the
   same linkage as the rest. */
HXK_EXTERN_C_END

#endif
