/* Character devices of kernel modules and copies from and to user memory.
 * A device named N is reached by user space at "/dev/N" or
 * "/dsfs/devices/char/hxkdriver/N". Operations run on a request thread of the
 * host; the user copies inside them reach the calling process's memory, and a
 * bad user address gives HXK_INVALID_MEMMAP instead of a crash. */
#ifndef HXK_CHARDEV_H
#define HXK_CHARDEV_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_CharDevice* hxk_CharDev;

/* One open of a device. `priv` is the driver's to keep per-open state. */
typedef struct hxk_CharDevFile {
  hxk_CharDev dev;
  uint64_t devPriv; /* what was given at registration */
  uint64_t priv;
  uint32_t pid;     /* the process that opened the device */
} hxk_CharDevFile;

#define HXK_POLL_IN 1u
#define HXK_POLL_OUT 4u

typedef struct hxk_CharDevOps {
  HXK_ReturnStatus (*open)(hxk_CharDevFile* file);
  HXK_ReturnStatus (*close)(hxk_CharDevFile* file);
  HXK_ReturnStatus (*ioctl)(hxk_CharDevFile* file, uint32_t cmd, uint64_t userArg, int32_t* result);
  HXK_ReturnStatus (*poll)(hxk_CharDevFile* file, uint32_t* events);
} hxk_CharDevOps;

/* Runs once the device is gone and no open remains. */
typedef HXK_ReturnStatus (*hxk_CharDevCleanupFn)(uint64_t devPriv);

HXK_ReturnStatus hxk_CharDevRegister(uint32_t moduleID, const char* name, const hxk_CharDevOps* ops,
                                     hxk_CharDevCleanupFn cleanup, uint64_t devPriv, hxk_CharDev* out);
/* Refuses new opens and closes those of other processes (their close op
 * runs); in-process opens fail with HXK_NOT_FOUND from then on. */
HXK_ReturnStatus hxk_CharDevUnregister(hxk_CharDev dev);
HXK_ReturnStatus hxk_CharDevWakePollers(hxk_CharDev dev);

/* Only inside a device operation. */
HXK_ReturnStatus hxk_CopyFromUser(void* dst, uint64_t userSrc, uint32_t len);
HXK_ReturnStatus hxk_CopyToUser(uint64_t userDst, const void* src, uint32_t len);

/* Only inside a device operation (open and close included): maps `length`
 * bytes of the memory file `fd` (shared, read-write) into the calling
 * process and gives the address there; a client in another process gets the
 * file passed and maps it itself. HXK_NOT_SUPPORTED outside an operation. */
HXK_ReturnStatus hxk_CharDevMapUser(int fd, uint64_t length, uint64_t* userAddr);
/* Undoes a mapping of hxk_CharDevMapUser in the calling process. A client
 * in another process also drops the mappings of an open when it closes it,
 * so in a close operation this is never needed for it. */
HXK_ReturnStatus hxk_CharDevUnmapUser(uint64_t userAddr, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
