// The host program's Unix sockets: a listener for our own user only and its
// clients, served from the program's one poll loop without ever waiting on
// a client.
#pragma once

#include <poll.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hxk {

class SocketServer {
 public:
  // Takes the whole requests at the front of a client's bytes and appends
  // their replies; false drops the client (a request it can never finish).
  using Take = std::function<bool(std::string& pending, std::string& out)>;

  SocketServer(size_t maxClients, size_t maxOutput, Take take);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // A non-blocking listener at `path` (replacing a stale one), mode 0600;
  // false with errno on failure.
  bool Listen(const std::string& path);
  // The listener and the clients, to poll; Serve takes the same entries back.
  void AddPollFds(std::vector<pollfd>* fds);
  void Serve(const pollfd* fds);
  void Close();

 private:
  struct Client {
    std::string pending;  // bytes not yet a whole request
    std::string out;      // replies the client has not taken yet
  };
  void Drop(int fd);

  size_t maxClients_;
  size_t maxOutput_;
  Take take_;
  int listen_ = -1;
  std::string path_;
  std::map<int, Client> clients_;
  std::vector<int> polled_;  // clients in the order AddPollFds gave them
};

}  // namespace hxk
