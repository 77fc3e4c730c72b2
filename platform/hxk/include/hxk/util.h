/* Names, strings, hashing, random numbers and the host's identity. */
#ifndef HXK_UTIL_H
#define HXK_UTIL_H

#include "hxk/status.h"

HXK_EXTERN_C_BEGIN

/* A text of 32 characters or more does not fit: HXK_LIMIT_EXCEEDED and the
 * name is left empty. */
HXK_ReturnStatus hxk_NameInitialize(hxk_Name *name, const char *text);
HXK_ReturnStatus hxk_NameFormat(hxk_Name *name, const char *fmt, ...) HXK_PRINTF(2, 3);
void hxk_NameCopy(hxk_Name *dst, const hxk_Name *src);
const char *hxk_NameToString(const hxk_Name *name);

/* Formats into buf of size bytes; *length gets the full length.  Truncation
 * gives HXK_BUF_TOO_SMALL (buf still terminated). */
HXK_ReturnStatus hxk_StringFormat(char *buf, size_t size, size_t *length, const char *fmt, ...)
    HXK_PRINTF(4, 5);

/* The C library's semantics; Strlcpy always terminates. */
int hxk_Snprintf(char *buf, size_t size, const char *fmt, ...) HXK_PRINTF(3, 4);
int hxk_Sprintf(char *buf, const char *fmt, ...) HXK_PRINTF(2, 3);
/* Bounded, always terminated copy; HXK_BUF_TOO_SMALL when cut. */
HXK_ReturnStatus hxk_StringCopy(char *dst, const char *src, size_t size);
int hxk_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int hxk_Sscanf(const char *str, const char *fmt, ...);
size_t hxk_Strlcpy(char *dst, const char *src, size_t size);
char *hxk_Strncpy(char *dst, const char *src, size_t n);
char *hxk_Strcpy(char *dst, const char *src);
size_t hxk_Strnlen(const char *s, size_t max);
int hxk_Strcmp(const char *a, const char *b);
int hxk_Strncmp(const char *a, const char *b, size_t n);
char *hxk_Strchr(const char *s, int c);
char *hxk_Strrchr(const char *s, int c);
char *hxk_Strstr(const char *s, const char *needle);
void *hxk_Memset(void *dst, int c, size_t n);

/* Byte hash, the same on every host and in every run (64-bit FNV-1a). */
hxk_uint64 hxk_HashBytes(const void *data, size_t length);

/* Park-Miller minimal standard generator: next value from seed, never 0 for
 * a seed in 1..2^31-2. */
hxk_uint32 hxk_Rand(hxk_uint32 seed);
/* A seed from the host's seed setting (random when the setting is 0). */
hxk_uint32 hxk_GetRandSeed(void);
/* Fills buf with random bytes from the system's generator. */
HXK_ReturnStatus hxk_RandomGet(void *buf, size_t length);

/* Host identity text "<build type> <version> <host name>"; the build type is
 * "BETA", "DEBUG" or "RELEASE" from the host setting. */
HXK_ReturnStatus hxk_SystemGetIDString(char *buf, size_t size);
/* Just the build type word. */
const char *hxk_SystemGetBuildType(void);

HXK_EXTERN_C_END

#endif
