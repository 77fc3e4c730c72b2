// A pull's answer is tens of thousands of small messages built once and
// dropped together: it lives on an arena of its own, which the returned
// pointer keeps alive, instead of costing an allocation and a free each.
#pragma once

#include <google/protobuf/arena.h>

#include <memory>

namespace ozn::exporter {

struct ResponseArena {
  // Blocks grow to 1 MiB: a large answer takes a few dozen of them.
  static google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 4096;
    options.max_block_size = 1 << 20;
    return options;
  }
  google::protobuf::Arena arena{Options()};
};

template <typename Msg>
std::shared_ptr<Msg> NewArenaResponse() {
  auto holder = std::make_shared<ResponseArena>();
  Msg* msg = google::protobuf::Arena::CreateMessage<Msg>(&holder->arena);
  return std::shared_ptr<Msg>(std::move(holder), msg);
}

}  // namespace ozn::exporter
