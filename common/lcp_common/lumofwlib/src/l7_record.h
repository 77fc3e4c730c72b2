// Where the parts of an _FWAttrValue record sit (fw_records.h draws it).
#pragma once

#include <cstddef>

#include "lumofw/fw_records.h"
#include "lumofw/util.h"

namespace LumoFirewall {

constexpr unsigned kAttrValueHead = offsetof(_FWAttrValue, u);                                  // 10
constexpr unsigned kAttrNumberRecord = kAttrValueHead + 8;                                      // 18
constexpr unsigned kAttrTextAt = kAttrValueHead + offsetof(decltype(_FWAttrValue::u.str), text);  // 28
constexpr unsigned kAttrSidRecord = kAttrValueHead + sizeof(fwattr_sid);                         // 82
constexpr unsigned kAttrIntervalRecord = kAttrValueHead + sizeof(fwattr_intrv);                  // 30
static_assert(kAttrValueHead == 10 && kAttrTextAt == 28 && kAttrSidRecord == 82 && kAttrIntervalRecord == 30);

}  // namespace LumoFirewall
