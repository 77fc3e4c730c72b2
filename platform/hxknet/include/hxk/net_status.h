/* Status codes the packet, port and device layers return. Stand-in until the
 * platform base's status table lands; the values are the table's. */
#ifndef HXK_NET_STATUS_H
#define HXK_NET_STATUS_H
#include <stdint.h>
#ifndef HXK_OK
typedef uint32_t HXK_ReturnStatus;
#define HXK_OK 0u
#define HXK_FAILURE 0xbad0001u
#define HXK_NOT_FOUND 0xbad0003u
#define HXK_BUSY 0xbad0004u
#define HXK_EXISTS 0xbad0005u
#define HXK_LIMIT_EXCEEDED 0xbad0006u
#define HXK_BAD_PARAM 0xbad0007u
#define HXK_INVALID_MEMMAP 0xbad0013u
#define HXK_NO_MEMORY 0xbad0014u
#define HXK_NOT_SUPPORTED 0xbad0020u
#define HXK_IS_DISCONNECTED 0xbad0056u
#endif
#endif
