/*
 * Serves the listening socket, the application connections, the forwarder's pipe and a wake-up
 * pipe from one select loop. Run prepares a Pass and repeats SelectAndDispatch until a stop or a
 * fatal error. A new connection goes through Accept into the registry and the descriptor set; its
 * data later goes through OnApplicationData to Deliver, which receives a message, processes it and
 * forwards it. An error while handling one connection drops that connection, while a failed select
 * ends the thread. Registry and descriptor set must change together, because select fails on a
 * closed descriptor that is still watched.
 */
#include "mpa/agent/app_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mpa/agent/app_forwarder.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr const char* kHost = "127.0.0.1";

}  // namespace

// What one thread's passes share: the listening socket, the descriptor set
// (the highest descriptor is never lowered) and the references held for
// the thread's life.
struct AppListener::Pass {
  ServerSocket server;
  fd_set master;
  int highest = 0;
  std::shared_ptr<AppRegistry> registry;
  FE* engine = nullptr;
  // Written when the stop is asked for: a stop never waits out the select
  // timeout (a recovery would wait for it).
  int wake[2] = {-1, -1};

  // The value -1 marks an end that was never opened, so this also works when Run fails before it
  // makes the pipe.
  ~Pass() {
    for (const int descriptor : wake) {
      if (descriptor >= 0) ::close(descriptor);
    }
  }
  // The descriptor must be below FD_SETSIZE, or FD_SET writes outside the set; Accept tests this
  // before it calls.
  void Watch(int descriptor) {
    FD_SET(descriptor, &master);
    if (descriptor > highest) highest = descriptor;
  }
};

AppListener::AppListener(std::weak_ptr<AppRegistry> registry,
                         std::weak_ptr<AsyncAppMsgForwarder> forwarder, std::string port,
                         unsigned selectTimeout)
    : registry_(std::move(registry)),
      forwarder_(std::move(forwarder)),
      port_(std::move(port)),
      selectTimeout_(selectTimeout) {}

// The thread's function uses this object, so the thread is stopped before the members go away.
AppListener::~AppListener() { worker_.Stop(FE::kStopSeconds); }

bool AppListener::Start(const std::weak_ptr<FE>& engine) {
  return worker_.Start(engine, [this](std::stop_token stop, FE& fe) { Run(stop, fe); });
}

bool AppListener::IsEngineReady(FE& engine) { return engine.GetState(kStateSeconds) == FE::RDY; }

void AppListener::Run(std::stop_token stop, FE& engine) {
  // Declared outside the try block so that it outlives the guard and the stop callback, which both
  // refer to it.
  Pass pass;
  pass.engine = &engine;
  try {
    pass.registry = LockOrThrow(registry_);
    MPA_LOG(OZN_INFO).put("AppListener listening for connection on %s:%s", kHost, port_.c_str());
    // Whichever way the loop ends, no connection outlives the listener.
    struct CloseOnExit {
      Pass& pass;
      ~CloseOnExit() { CloseRegistryAndSocket(pass); }
    } guard{pass};
    // The guard comes after the registry is locked, since closing uses it, and before Listen, so
    // that a failed Listen clears the registry too.
    pass.server.Listen(port_.c_str(), kHost, kBacklog);
    FD_ZERO(&pass.master);
    pass.Watch(pass.server.GetDescriptor());
    pass.Watch(LockOrThrow(forwarder_)->GetPipeReadFd());
    // Non-blocking, so the thread that asks for the stop cannot get stuck in the write below.
    if (::pipe2(pass.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw AppException(std::string("pipe2() ErrStr: ") + std::strerror(errno));
    }
    pass.Watch(pass.wake[0]);
    // The callback runs on the thread that requests the stop, or right here if the stop came
    // earlier, so the pipe must already exist. Its destructor waits for a callback running on
    // another thread, which keeps the write within the life of pass.
    const std::stop_callback wakeOnStop(stop, [&pass] {
      const char byte = 1;
      if (::write(pass.wake[1], &byte, 1) != 1) {
        // Full already: the listener is woken anyway.
      }
    });
    worker_.NotifyStarted();
    while (!stop.stop_requested() && SelectAndDispatch(pass)) {
    }
    if (stop.stop_requested()) {
      MPA_LOG(OZN_DEBUG).put("App Listener stopping due to interruption");
    }
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA18").put("App Listener encounter errors. Exiting. %s",
                                                   e.what());
    engine.PostEvent(FE::ERROR, FE::kPostSeconds);
  }
  // The guard has already run when control gets here, on the error path as well, so the registry
  // is cleared before the stop is reported.
  worker_.NotifyStopped();
  MPA_LOG(OZN_INFO).put("App Listener thread exit");
}

void AppListener::CloseRegistryAndSocket(Pass& pass) {
  MPA_LOG(OZN_DEBUG).put("Closing app registry and listening socket");
  pass.registry->Clear();
  // This runs from the guard's destructor, where an escaping SocketError would terminate the
  // process.
  try {
    pass.server.Close();
  } catch (const SocketError& e) {
    MPA_LOG(OZN_WARNING).put("%s", e.what());
  }
}

bool AppListener::SelectAndDispatch(Pass& pass) {
  // select overwrites the set it is given, so it gets a copy, and the timeout is built anew for
  // each call because Linux changes that too.
  fd_set ready = pass.master;
  timeval timeout{static_cast<time_t>(selectTimeout_), 0};
  errno = 0;
  const int count = ::select(pass.highest + 1, &ready, nullptr, nullptr, &timeout);
  if (count < 0) {
    const int error = errno;
    throw AppException("select() ErrNo: " + std::to_string(error) +
                       ", ErrStr: " + std::strerror(error));
  }
  // A timeout is no error: Run tests for the stop and calls again.
  if (count == 0) return true;
  const int listening = pass.server.GetDescriptor();
  // Accept may raise highest during this loop, but ready was filled before that, so a connection
  // with a new highest descriptor has no bit in it and waits for the next select.
  for (int descriptor = 0; descriptor <= pass.highest; ++descriptor) {
    if (!FD_ISSET(descriptor, &ready)) continue;
    // Deliver replaces this through the reference once it has found the client, so the handler
    // below can log which application failed.
    std::string name = "unknown";
    const int pipeFd = LockOrThrow(forwarder_)->GetPipeReadFd();
    try {
      if (descriptor == pass.wake[0]) {
        // The byte is left unread: the thread ends here and Pass closes the pipe.
        return false;
      } else if (descriptor == listening) {
        Accept(pass);
      } else if (descriptor == pipeFd) {
        if (!OnCloseNotice(pass, pipeFd)) return false;
      } else {
        OnApplicationData(pass, descriptor, name);
      }
    } catch (const std::exception& e) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
          .put("Unable to process buffer for app: %s (handle: %d). %s", name.c_str(), descriptor,
               e.what());
      // A failed accept concerns one caller only; removing the listening socket would shut out all
      // later applications.
      if (descriptor != listening) {
        Remove(pass, descriptor, name);
      } else {
        MPA_LOG(OZN_WARNING).put("Refraining from clearing the listening socket: %d", descriptor);
      }
    }
  }
  return true;
}

void AppListener::Accept(Pass& pass) {
  std::shared_ptr<Socket> socket = pass.server.Accept();
  const int descriptor = socket->GetDescriptor();
  // The select set cannot hold it: one more application must not corrupt
  // the set of all the others.
  if (descriptor >= FD_SETSIZE) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA100")
        .put("Unable to accept app connection (fd: %d): over the %d descriptors the listener "
             "can watch",
             descriptor, FD_SETSIZE);
    socket->Close();
    return;
  }
  socket->SetNoDelay();
  // One thread serves all connections, so a read or write that blocked on one application would
  // hold up the others.
  socket->SetNonBlocking();
  socket->SetSendBuffer(kSendBuffer);
  socket->SetRecvBuffer(kRecvBuffer);
  socket->SetKeepalive();
  const std::string placeholder = AppClient::Placeholder(descriptor);
  // The entry must exist before the descriptor is watched, because Deliver looks the connection up
  // by descriptor and throws when there is none.
  pass.registry->Add(std::make_shared<AppRegistryEntry>(placeholder, socket, forwarder_));
  pass.Watch(descriptor);
  MPA_LOG(OZN_DEBUG).put("SelectAndDispatch: new connection fd %d", descriptor);
  // Tested after the connection is registered and watched, so a refusal can use Remove like any
  // other drop.
  if (!IsEngineReady(*pass.engine)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA100")
        .put("Unable to process new connection from app: %s (fd: %d) due to invalid FE state (%s)",
             placeholder.c_str(), descriptor, FE::StateName(pass.engine->GetCurrentState()));
    Remove(pass, descriptor, placeholder);
  }
}

bool AppListener::OnCloseNotice(Pass& pass, int pipeFd) {
  int clientFd = -1;
  const int result = ReadCloseMessage(pipeFd, clientFd);
  if (result == 0) {
    MPA_LOG(OZN_DEBUG).put("Async forwarder fail to process message for app: %s (handle: %d).",
                           "unknown", clientFd);
    pass.registry->RemoveBySocket(clientFd);
    // A result of 0 comes only with a descriptor above zero, so just the upper bound needs a test
    // before the set is touched.
    if (clientFd < FD_SETSIZE) FD_CLR(clientFd, &pass.master);
  } else if (result == -1504) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1504")
        .put("Client Close message from forwarder was not received due to bad pipe fd. Shutting "
             "down AppListener.");
    pass.engine->PostEvent(FE::ERROR, FE::kPostSeconds);
    return false;
  }
  // The codes -1505 and -1 cost one notice, not the listener, which carries on.
  return true;
}

void AppListener::OnApplicationData(Pass& pass, int descriptor, std::string& name) {
  if (!IsEngineReady(*pass.engine)) {
    // The throw lands in SelectAndDispatch, which removes the connection; its data is not kept
    // until the engine is ready again.
    throw MpaStateException(std::string("Invalid FE state (") +
                            FE::StateName(pass.engine->GetCurrentState()) + "). Unable to read");
  }
  // Kept outside the try block because the bytes have left the socket by the time a duplicate name
  // is found: the second Deliver sees a held message and does not read again. A duplicate on that
  // second attempt is not caught here and drops the new connection.
  std::shared_ptr<AppMessage> message;
  try {
    Deliver(pass, descriptor, name, message);
  } catch (const DuplicateAppRegistrationException& e) {
    MPA_LOG(OZN_WARNING).put("Unable to process buffer for app: %s (handle: %d). %s", name.c_str(),
                             descriptor, e.what());
    const std::string& taken = message->GetAppName();
    MPA_LOG(OZN_INFO).put("Removing app: %s from registry due to possible duplicate registration "
                          "or missed socket closure event.",
                          taken.c_str());
    if (std::shared_ptr<RegistryEntry> older = pass.registry->FindByName(taken)) {
      // Taken before the removal, so the bit cleared below is the one under which the old
      // connection was watched.
      const int olderFd = older->GetSocketHandle();
      pass.registry->RemoveByName(taken);
      FD_CLR(olderFd, &pass.master);
    }
    // The same message again, now that its name is free.
    Deliver(pass, descriptor, name, message);
  }
}

// Reads (unless a message is held already), registers and forwards.
void AppListener::Deliver(Pass& pass, int descriptor, std::string& name,
                          std::shared_ptr<AppMessage>& held) {
  std::shared_ptr<AppRegistryEntry> entry = AppRegistry::AsApp(pass.registry->FindBySocket(descriptor));
  if (!entry) {
    MPA_LOG(OZN_WARNING).put("Unable to forward message for app(handle: %d) as MPA client may "
                             "already be closed. Missing app registry entry",
                             descriptor);
    throw AppMessageException("Missing entry for app(handle: " + std::to_string(descriptor) +
                              ") in AppRegistry");
  }
  // The reference stays valid for the whole call because entry shares ownership, even if the
  // registry lets go of it.
  AppClient& client = entry->GetAppClient();
  name = client.GetAppName();
  if (!held) {
    uint64_t received = 0;
    held = client.Receive(received);
    // This read gave no message, so there is nothing to process; the connection stays watched and
    // a later select resumes it.
    if (!held) return;
  }
  // Processing comes first: when it throws, as for a duplicate name, the message has not been
  // forwarded.
  client.ProcessMessage(pass.registry, held);
  client.Forward(held);
}

void AppListener::Remove(Pass& pass, int descriptor, const std::string& name) {
  MPA_LOG(OZN_DEBUG).put("Removing app: %s (fd:%d) from registry", name.c_str(), descriptor);
  pass.registry->RemoveBySocket(descriptor);
  FD_CLR(descriptor, &pass.master);
}

int AppListener::ReadCloseMessage(int pipeFd, int& clientFd) {
  clientFd = -1;
  CloseClientMsg notice{};
  const ssize_t got = ::read(pipeFd, &notice, sizeof notice);
  if (got == static_cast<ssize_t>(sizeof notice)) {
    MPA_LOG(OZN_DEBUG).put("Got close client msg from forwarder for client %d, err code %d.",
                           notice.descriptor, notice.errorCode);
    // A notice of {12, -1600} gives clientFd 12 and result 0, while descriptor 0 or below gives
    // -1505 and leaves clientFd at -1.
    if (notice.descriptor > 0) {
      clientFd = notice.descriptor;
      return 0;
    }
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1505")
        .put("Got successful client close but returned sd %d is invalid", notice.descriptor);
    return -1505;
  }
  if (got > 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1506")
        .put("Recv'd close client msg from forwarder but msg size is notexpected length ignoring. "
             "Recvd %d bytes.",
             static_cast<int>(got));
    return -1;
  }
  if (got == 0) {
    MPA_LOG(OZN_WARNING).put("Got 0 bytes while reading from a blocking pipe, should not happen.");
    return -1;
  }
  // Saved at once, since the logging calls may change errno.
  const int error = errno;
  // EBADF is set apart because no later read can succeed either; OnCloseNotice ends the listener
  // on this code alone.
  if (error == EBADF) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1504")
        .put("Error %s(%d), broken pipe between AppListener and Forwarder thread",
             std::strerror(error), error);
    return -1504;
  }
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA19")
      .put("Error %s(%d), while receiving close message from Forwarder thread",
           std::strerror(error), error);
  return -1;
}

}  // namespace OznMpa
