// The socket helpers that every platform shares.
#include "util/sockets.h"

#include <cerrno>
#include <string>

#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {

bool bindRefusalArranged(int port) {
  std::string listed = sysGetEnv("TARN_TEST_BIND_REFUSED");
  if (listed.empty()) return false;
  for (const std::string& item : splitOn(listed, ',')) {
    int64_t p = 0;
    if (parseInt64(trimView(item), &p) && p == port) {
      setSocketErrorRefused();
      return true;
    }
  }
  return false;
}

int loopbackBindError(int port) {
  if (bindRefusalArranged(port)) return lastSocketErrno();
  sockHandle fd = openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd == kBadSocket) return lastSocketErrno();
  setListenerOptions(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
    err = lastSocketErrno();
  closeSocket(fd);
  return err;
}

}  // namespace tarnix
