// A loopback listener whose accept queue is full: a connection to it waits for its handshake
// (SYN_SENT) until its own limit. Nobody ever accepts; the queue is filled by connections of
// its own, which stay until destruction.
#pragma once

#include <string>
#include <vector>

namespace tarnix::testing {

class BlackHole {
 public:
  // On addr:port (0: any free port).
  explicit BlackHole(const char* addr = "127.0.0.1", int port = 0);
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }
  // False when the address could not be bound.
  bool ok() const { return ok_; }
  // Dials into the hole that wait for their handshake, the fillers' included (their local
  // ends, as pendingConnects gives them).
  std::vector<std::string> pending() const;
  // Dials of others than the fillers that wait now.
  size_t dialsWaiting() const { return pending().size() - filled_; }

 private:
  bool ok_ = false;
  int fd_ = -1, port_ = 0;
  std::string addr_;
  size_t filled_ = 0;
  std::vector<int> fill_;
};

}  // namespace tarnix::testing
