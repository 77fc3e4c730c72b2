/* Modules: the information block, parameters, the current-module stack and
 * use counts.
 *
 * A module is a shared object built by hxk_add_module().  It defines
 *   HXK_MODULE_INFO("Version 1.0", "release", "licence", "ns.a#1", "ns.b#2,ns.c#3");
 *   HXK_PARAM(LogLevel, int, 3, "Initial log level");
 *   HXK_EXPORT int init_module(void);     0 on success, -1 on failure
 *   HXK_EXPORT void cleanup_module(void);
 * nsProvides and nsRequired are comma-separated "name#version" lists.  The
 * loader maps the object, checks every required name space against the
 * host's own and those of the modules already initialised (same name and
 * major version; a different minor or build is logged, not refused), sets the parameters from "name=value" texts
 * (range-checked), then runs init_module with the new module id on top of
 * the module stack. */
#ifndef HXK_MODULE_H
#define HXK_MODULE_H

#include <limits.h>

#include "hxk/status.h"

enum {
  HXK_PARAM_TYPE_INT = 1,    /* int */
  HXK_PARAM_TYPE_UINT = 2,   /* unsigned int */
  HXK_PARAM_TYPE_STRING = 3, /* const char *, kept by the loader until unload */
  HXK_PARAM_TYPE_BOOL = 4,   /* int, 0 or 1 */
};

typedef struct hxk_ModuleParam {
  const char *name;
  hxk_uint32 type;
  void *value;
  hxk_int64 min; /* numeric bounds, inclusive */
  hxk_int64 max;
  const char *description;
} hxk_ModuleParam;

#define HXK_MODULE_INFO_MAGIC 0x48584b31u /* "HXK1" */

typedef struct hxk_ModuleInfo {
  hxk_uint32 magic;
  const char *version;
  const char *buildType;
  const char *license;
  const char *nsProvides;
  const char *nsRequired;
  const hxk_ModuleParam *paramsBegin;
  const hxk_ModuleParam *paramsEnd;
} hxk_ModuleInfo;

#define HXK_PARAM_CTYPE_int int
#define HXK_PARAM_CTYPE_uint unsigned int
#define HXK_PARAM_CTYPE_charp const char *
#define HXK_PARAM_CTYPE_bool int
#define HXK_PARAM_CODE_int HXK_PARAM_TYPE_INT
#define HXK_PARAM_CODE_uint HXK_PARAM_TYPE_UINT
#define HXK_PARAM_CODE_charp HXK_PARAM_TYPE_STRING
#define HXK_PARAM_CODE_bool HXK_PARAM_TYPE_BOOL
#define HXK_PARAM_MIN_int INT_MIN
#define HXK_PARAM_MAX_int INT_MAX
#define HXK_PARAM_MIN_uint 0
#define HXK_PARAM_MAX_uint UINT_MAX
#define HXK_PARAM_MIN_charp 0
#define HXK_PARAM_MAX_charp 0
#define HXK_PARAM_MIN_bool 0
#define HXK_PARAM_MAX_bool 1

/* Defines the variable `name` with its default and lists it for the loader. */
#define HXK_PARAM_RANGE(name, type, def, lo, hi, desc)                                   \
  HXK_PARAM_CTYPE_##type name = def;                                                     \
  static const hxk_ModuleParam hxk_param_entry_##name                                    \
      __attribute__((section("hxk_params"), used, aligned(8))) = {                       \
          #name, HXK_PARAM_CODE_##type, (void *)&name, (lo), (hi), desc}
#define HXK_PARAM(name, type, def, desc) \
  HXK_PARAM_RANGE(name, type, def, HXK_PARAM_MIN_##type, HXK_PARAM_MAX_##type, desc)

/* The block is reached through a function: every module defines it, and a
 * function of one name in many objects is what the dynamic linker expects. */
#define HXK_MODULE_INFO(version, buildType, license, provides, required)                   \
  extern const hxk_ModuleParam __start_hxk_params[] __attribute__((weak, visibility("hidden"))); \
  extern const hxk_ModuleParam __stop_hxk_params[] __attribute__((weak, visibility("hidden")));  \
  HXK_EXPORT const hxk_ModuleInfo *hxk_module_info(void) {                                   \
    static const hxk_ModuleInfo info = {HXK_MODULE_INFO_MAGIC, version, buildType, license,  \
                                        provides, required, __start_hxk_params,             \
                                        __stop_hxk_params};                                  \
    return &info;                                                                          \
  }                                                                                        \
  extern int hxk_module_info_defined_

/* The name spaces the host itself provides; always present. */
#define HXK_API_NAMESPACE "com.talvor.hxkapi#v2_5_0_0"
#define HXK_KERNEL_NAMESPACE "hxkernel#nover"
/* Provided by the host for the gricom layer (platform/hxkgricom). */
#define HXK_GRICOM_NAMESPACE "com.talvor.gricom#2"

HXK_EXTERN_C_BEGIN

HXK_EXPORT const hxk_ModuleInfo *hxk_module_info(void);
HXK_EXPORT int init_module(void);
HXK_EXPORT void cleanup_module(void);

/* The module on top of the calling thread's module stack (0: none). */
hxk_ModuleID hxk_ModuleCurrentID(void);
hxk_ModuleID hxk_ModuleStackTop(void);
/* Runs what follows as module `id` until hxk_ModulePopId; `callee` is kept
 * for reports only, `saved` (may be null) gets the previous top. */
void hxk_ModulePushId(hxk_ModuleID id, const void *callee, hxk_ModuleID *saved);
void hxk_ModulePopId(void);

/* A module with a use count above zero cannot be unloaded. */
HXK_ReturnStatus hxk_ModuleIncUseCount(hxk_ModuleID id);
HXK_ReturnStatus hxk_ModuleDecUseCount(hxk_ModuleID id);
HXK_ReturnStatus hxk_ModuleGetName(hxk_ModuleID id, char *buf, size_t size);
/* The id of the loaded (initialised) module of that name; HXK_NOT_FOUND. */
HXK_ReturnStatus hxk_ModuleFindByName(const char *name, hxk_ModuleID *out);
/* The address of a function or object that loaded (initialised) module `id`
 * exports under `name`: modules are mapped RTLD_LOCAL, so this is how one
 * module reaches another's exports without linking it. Only the module's own
 * definitions count, not what it links. HXK_NOT_FOUND for an unknown module
 * or symbol. The address is good until the module unloads. */
HXK_ReturnStatus hxk_ModuleLookupSymbol(hxk_ModuleID id, const char *name, void **out);
/* The module's default heap. */
HXK_ReturnStatus hxk_ModuleSetHeapID(hxk_ModuleID id, hxk_HeapID heap);
hxk_HeapID hxk_ModuleGetHeapID(hxk_ModuleID id);

HXK_EXTERN_C_END

#endif
