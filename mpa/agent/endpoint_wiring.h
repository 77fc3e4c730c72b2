// The local side as the controller and the client-queue handlers reach it:
// the application endpoint behind the controller's small interface, its
// dispatcher and its registry's route lists behind the handlers'.
#pragma once

#include <memory>

#include "mpa/agent/action.h"

namespace OznMpa {

class AppEndpoint;

std::shared_ptr<AppEndpointInterface> LocalSide(std::shared_ptr<AppEndpoint> endpoint);

}  // namespace OznMpa
