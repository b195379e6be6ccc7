#include "http/curl_sockets.h"

#include <algorithm>

#include "util/sockets.h"

namespace tarnix {

void curlSockets::attach(CURL* e) {
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &curlSockets::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &curlSockets::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

void curlSockets::breakAll() {
  MutexLock lk(mu_);
  for (auto fd : fds_) breakSocket(fd);
}

curl_socket_t curlSockets::openSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* s = static_cast<curlSockets*>(ud);
  curl_socket_t fd = tarnix::openSocket(a->family, a->socktype, a->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  MutexLock lk(s->mu_);
  s->fds_.push_back(fd);
  return fd;
}

int curlSockets::closeSocket(void* ud, curl_socket_t fd) {
  auto* s = static_cast<curlSockets*>(ud);
  {
    MutexLock lk(s->mu_);
    std::erase(s->fds_, fd);
  }
  return tarnix::closeSocket(fd);
}

}  // namespace tarnix
