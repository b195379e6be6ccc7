// Native-messaging input: a 4-byte little-endian length and that many bytes of JSON, through
// the host's reader, its request decoding and (for every action that starts nothing) its
// dispatcher and reply framing. "ensure_running" would probe ports and start an engine, so it
// stops after decoding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "nativehost/native_host.h"

using tarnix::fuzz::check;

namespace {

int memFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void refill(int fd, const uint8_t* data, size_t size) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

std::string contents(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnix::fuzz::sandbox();
  static const int in = memFile("nm-in");
  static const int out = memFile("nm-out");
  refill(in, data, size);
  tarnix::NativeMessage msg = tarnix::nmReadMessage(in);
  if (msg.kind == tarnix::NativeMessage::kOk) {
    check(msg.body.is_object(), "a read message is an object");
    tarnix::NativeRequest req = tarnix::nmDecodeRequest(msg.body);
    check(!req.action.empty(), "an action is always named");
    check(!req.port || (*req.port >= 1024 && *req.port <= 65535), "a taken port is in range");
    if (req.action == "ensure_running") return 0;
  }

  refill(in, data, size);
  refill(out, nullptr, 0);
  check(tarnix::runNativeHostOn(in, out, 18766, false) == 0, "the host always ends with 0");
  std::string reply = contents(out);
  if (msg.kind == tarnix::NativeMessage::kEnded) {
    check(reply.empty(), "no reply to an ended or oversized message");
    return 0;
  }
  check(reply.size() > 4, "one framed reply");
  uint32_t n = 0;
  std::memcpy(&n, reply.data(), 4);  // little-endian machines only, as the frame itself
  check(n == reply.size() - 4, "the frame length is the body length");
  return 0;
}
