/* Logging.  A module registers a log handle with a current level; a line at
 * level L is written when L is at or below the current level.  Lines without
 * a handle (before registration, after unregistration) go out unlevelled. */
#ifndef HXK_LOG_H
#define HXK_LOG_H

#include "hxk/status.h"

typedef struct hxk_LogImpl *hxk_LogHandle;

/* Urgency of an unlevelled line. */
enum {
  HXK_LOG_URGENCY_NORMAL = 0,
  HXK_LOG_URGENCY_INFO = 1,
  HXK_LOG_URGENCY_ERROR = 2,
  HXK_LOG_URGENCY_WARNING = 3,
  HXK_LOG_URGENCY_ALERT = 4,
};

enum {
  HXK_LOG_THROTTLE_NONE = 0,
  HXK_LOG_THROTTLE_DEFAULT = 1, /* the platform's own rate limit */
  HXK_LOG_THROTTLE_CUSTOM = 2,  /* func decides per line */
};

/* Custom throttle: return HXK_TRUE to write the line. */
typedef hxk_Bool (*hxk_LogThrottleFunc)(void *arg);

typedef struct hxk_LogThrottleProps {
  hxk_uint32 type;
  hxk_LogThrottleFunc func;
  void *arg;
} hxk_LogThrottleProps;

typedef struct hxk_LogProps {
  hxk_Name name;
  hxk_ModuleID moduleID;
  hxk_HeapID heapID;
  hxk_int32 defaultLevel;
  const hxk_LogThrottleProps *throttle; /* null: none */
} hxk_LogProps;

HXK_EXTERN_C_BEGIN

/* A name already registered gives HXK_EXISTS. */
HXK_ReturnStatus hxk_LogRegister(const hxk_LogProps *props, hxk_LogHandle *out);
HXK_ReturnStatus hxk_LogUnregister(hxk_LogHandle handle);
hxk_int32 hxk_LogGetCurrentLogLevel(hxk_LogHandle handle);
HXK_ReturnStatus hxk_LogSetCurrentLogLevel(hxk_LogHandle handle, hxk_int32 level);
const char *hxk_LogGetName(hxk_LogHandle handle);

void hxk_LogLevel(hxk_LogHandle handle, hxk_int32 level, const char *fmt, ...) HXK_PRINTF(3, 4);
void hxk_vLogLevel(hxk_LogHandle handle, hxk_int32 level, const char *fmt, va_list ap);
void hxk_LogNoLevel(hxk_uint32 urgency, const char *fmt, ...) HXK_PRINTF(2, 3);
void hxk_vLogNoLevel(hxk_uint32 urgency, const char *fmt, va_list ap);

/* A fatal fault.  Outside tests the host logs the text and aborts.  Under a
 * test host's panic trap the text is recorded, the call returns, and the
 * platform call that detected the fault goes on as best it can, so the test
 * can look at host.panics() instead of dying. */
void hxk_Panic(const char *fmt, ...) HXK_PRINTF(1, 2);
void hxk_vPanic(const char *fmt, va_list ap);

HXK_EXTERN_C_END

#endif
