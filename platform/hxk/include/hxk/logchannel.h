/* Log channels: named rings of text that a collector outside the kernel
 * drains.  The bytes of channel NAME leave through the Unix stream socket
 * $HXK_ROOT/logchannel/NAME: one reader at a time receives, in write order,
 * everything written and not yet read; a newer reader replaces an older one.
 * A write that does not fit the ring whole is dropped (and counted); nothing
 * in the ring is overwritten.  A destroyed channel's name can be created
 * again. */
#ifndef HXK_LOGCHANNEL_H
#define HXK_LOGCHANNEL_H

#include "hxk/status.h"

typedef struct hxk_LogChannelImpl *hxk_LogChannel;

HXK_EXTERN_C_BEGIN

/* Null when the name is empty, longer than 31 characters, holds a '/', is
 * in use, or the ring or its socket cannot be made.  The calling module owns
 * the channel: one left behind at unload is reported and destroyed. */
hxk_LogChannel LogChannel_Create(hxk_uint32 size, const char *name);
/* HXK_LIMIT_EXCEEDED (line dropped) when the ring lacks room for it. */
HXK_ReturnStatus LogChannel_Write(hxk_LogChannel channel, const char *text, hxk_uint32 length);
/* Whether every byte written has been handed to a reader. */
hxk_Bool LogChannel_BufferIsEmpty(hxk_LogChannel channel);
/* Unread bytes are discarded; null is ignored. */
void LogChannel_Destroy(hxk_LogChannel channel);
/* Writes dropped for want of room since creation. */
hxk_uint64 LogChannel_Dropped(hxk_LogChannel channel);

HXK_EXTERN_C_END

#endif
