// The container-interface service in its first form: start-up creates and
// initialises it in its place in the order and deletes it at the end; the
// channel, its RPC server and command socket come with the container
// interface work.
#pragma once

namespace ozn {
class AsioOznProvider;

namespace Corvane {

class Service {
 public:
  explicit Service(int setting) : setting_(setting) {}
  // Deleting the service stops it first.
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Stop() { started_ = false; }
  bool started() const { return started_; }
  int setting() const { return setting_; }

 private:
  friend int Initialize(Service& service, AsioOznProvider& provider);
  int setting_;
  bool started_ = false;
};

// 0 on success.
inline int Initialize(Service& service, AsioOznProvider&) {
  service.started_ = true;
  return 0;
}

}  // namespace Corvane
}  // namespace ozn
