// What the engine runs on a transition, and the controller it stops both
// endpoints through. Both refer back to the engine only weakly.
#pragma once

namespace OznMpa {

class Action {
 public:
  virtual ~Action() = default;
  // True for success.
  virtual bool Invoke() = 0;
};

class EndpointController {
 public:
  virtual ~EndpointController() = default;
  // Stops the broker and application endpoints within `seconds`; false when
  // something did not stop.
  virtual bool Stop(unsigned seconds) = 0;
};

}  // namespace OznMpa
