#include "exporter/verticals/lb/base_lb_vertical.h"

namespace ozn::exporter {

void BaseLbVertical::RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) {
  // A refused type keeps its first handler; the client says so.
  RegisterStatus(*client, &BaseLbVertical::UpdateLbPoolStatus);
  RegisterStatus(*client, &BaseLbVertical::UpdateLbVirtualServerStatus);
  RegisterStatus(*client, &BaseLbVertical::UpdateLbServiceStatus);
  RegisterStatus(*client, &BaseLbVertical::UpdateHostLbServiceStatus);
}

}  // namespace ozn::exporter
