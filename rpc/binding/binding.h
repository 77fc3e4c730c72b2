// Everything that generated bindings include.
#pragma once

#include <string>

#include "rpc/binding/call_context.h"
#include "rpc/binding/call_handle.h"
#include "rpc/binding/call_observer.h"
#include "rpc/binding/client_call.h"
#include "rpc/binding/core.h"
#include "rpc/binding/service_method.h"
#include "rpc/core/stub_base.h"
