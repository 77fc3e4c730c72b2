// Whether the address sanitizer watches this build: GCC names it by a
// macro, clang by a feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HXK_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HXK_ADDRESS_SANITIZED 1
#endif
#endif
