// The RPC core types the bindings are written against.
#pragma once

#include "rpc/core/call.h"
#include "rpc/core/context.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/service.h"
#include "rpc/core/status.h"
