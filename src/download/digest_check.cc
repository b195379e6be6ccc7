#include "download/digest_check.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto.h"
#include "util/mutex.h"
#include "util/strings.h"
#include "util/sysfile.h"

namespace tarnix {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr auto kFollowEvery = std::chrono::milliseconds(100);

using MdCtx = std::unique_ptr<sha256Hasher>;

MdCtx newSHA256() { return std::make_unique<sha256Hasher>(); }

std::string hexOf(const unsigned char* d, unsigned n) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

std::string finalHex(sha256Hasher* c) {
  sha256Digest d = c->finish();
  return hexOf(d.data(), static_cast<unsigned>(d.size()));
}

// Hashes [*off, upTo) of fd into c (to the end of the file when upTo is negative), advancing
// *off; stops early, without failing, when `stopped` says so.
template <class StopFn>
Status hashRange(int fd, sha256Hasher* c, int64_t* off, int64_t upTo, std::vector<char>& buf,
                 StopFn stopped) {
  while (upTo < 0 || *off < upTo) {
    if (stopped()) return ok();
    size_t want = buf.size();
    if (upTo >= 0) want = std::min<size_t>(want, static_cast<size_t>(upTo - *off));
    long n = sysReadAt(fd, buf.data(), want, *off);
    if (n < 0) return std::unexpected(Error::fromErrno("read", errno));
    if (n == 0) return ok();  // the file is shorter than announced (yet)
    c->update(buf.data(), static_cast<size_t>(n));
    *off += n;
  }
  return ok();
}

}  // namespace

struct digestFollower::State {
  std::string expected;  // lower-case hex; empty: no check
  // Touched only by the follower thread while it runs, then (after the join) by verify.
  MdCtx md;
  int64_t hashed = 0;
  int64_t early = 0;  // bytes hashed before the last byte was in
  Status tail;        // reading the rest of the file
  std::chrono::milliseconds tailTime{0};
  Mutex mu;
  CondVarAny cv;
  bool finishing GUARDED_BY(mu) = false;  // hash to the end of the file, then stop
};

Result<std::string> fileSHA256(const std::string& path) {
  int fd = sysOpen(path, kOpenRead);
  if (fd < 0) return std::unexpected(Error::fromErrno("open " + sysNativePath(path), errno));
  MdCtx c = newSHA256();
  std::vector<char> buf(kChunk);
  int64_t off = 0;
  Status st = hashRange(fd, c.get(), &off, -1, buf, [] { return false; });
  sysClose(fd);
  if (!st) return std::unexpected(st.error());
  return finalHex(c.get());
}

int64_t contiguousBytesLocked(const DownloadTask& t) {
  auto bytesOf = [&](int idx) REQUIRES(t.mu) { return t.segBytesLocked(idx); };
  if (t.recordLocked().total <= 0 || !t.recordLocked().supportsRange ||
      t.recordLocked().segSize <= 0)
    return bytesOf(0);
  int64_t sum = 0;
  for (int idx = 0; sum < t.recordLocked().total; ++idx) {
    int64_t len =
        std::min(t.recordLocked().segSize,
                 t.recordLocked().total - static_cast<int64_t>(idx) * t.recordLocked().segSize);
    int64_t got = std::min(bytesOf(idx), len);
    sum += got;
    if (got < len) break;
  }
  return sum;
}

digestFollower::digestFollower(DownloadTask& task, std::string path)
    : task_(task), path_(std::move(path)), st_(std::make_unique<State>()) {
  {
    MutexLock lk(task.mu);
    st_->expected = task.recordLocked().sha256;
  }
  if (st_->expected.empty()) return;
  st_->md = newSHA256();
  thread_ = std::jthread([this](std::stop_token stop) { follow(stop); });
}

void digestFollower::follow(std::stop_token stop) {
  State& st = *st_;
  std::vector<char> buf(kChunk);
  int fd = -1;
  for (;;) {
    bool finishing;
    {
      MutexLock lk(st.mu);
      finishing = st.finishing;
    }
    if (stop.stop_requested()) break;
    if (finishing) {
      // Every byte is in: the rest of the file, however much the writers left ahead of us.
      if (fd >= 0) sysClose(fd);
      fd = sysOpen(path_, kOpenRead);
      st.early = st.hashed;
      auto t0 = std::chrono::steady_clock::now();
      st.tail = fd < 0 ? std::unexpected(Error::fromErrno("open " + sysNativePath(path_), errno))
                       : hashRange(fd, st.md.get(), &st.hashed, -1, buf,
                                   [&] { return stop.stop_requested(); });
      st.tailTime = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      break;
    }
    int64_t upTo;
    {
      MutexLock lk(task_.mu);
      upTo = contiguousBytesLocked(task_);
    }
    if (fd < 0) fd = sysOpen(path_, kOpenRead);
    // A failed read here is not final: the last pass reads whatever is left.
    if (fd >= 0 && upTo > st.hashed)
      (void)hashRange(fd, st.md.get(), &st.hashed, upTo, buf, [&] {
        MutexLock lk(st.mu);
        return stop.stop_requested() || st.finishing;
      });
    MutexLock lk(st.mu);
    st.cv.wait_for(lk, stop, kFollowEvery, [&]() REQUIRES(st.mu) { return st.finishing; });
  }
  if (fd >= 0) sysClose(fd);
}

digestFollower::~digestFollower() { stop(); }

void digestFollower::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::optional<std::string> digestFollower::verify(const MessageSink& sink,
                                                  const std::function<void()>& meanwhile) {
  if (!thread_.joinable()) return std::nullopt;  // nothing expected
  {
    MutexLock lk(st_->mu);
    st_->finishing = true;
  }
  st_->cv.notify_all();
  if (meanwhile) meanwhile();  // the flush to disk runs while the rest is hashed
  thread_.join();

  std::string file;
  {
    MutexLock lk(task_.mu);
    file = lastPathElement(task_.recordLocked().dest);
  }
  auto report = [&](const std::string& line) {
    if (sink) sink(line);
  };
  std::string actual;
  if (st_->tail) actual = finalHex(st_->md.get());
  if (!st_->tail || actual != st_->expected) {
    // Bytes hashed early may have been rewritten since (a restarted stream, a file made anew):
    // only the whole file read once more decides against it.
    auto whole = fileSHA256(path_);
    if (!whole) {
      report(strf("SHA-256 校验无法读取文件 %s: %s", file.c_str(), whole.error().msg.c_str()));
      return std::string(kDigestMismatchMsg);
    }
    actual = *whole;
  }
  if (actual == st_->expected) {
    report(strf("SHA-256 校验通过 %s (下载中已校验 %.1f MB，收尾 %.1f MB 用时 %lld ms)",
                file.c_str(), static_cast<double>(st_->early) / (1 << 20),
                static_cast<double>(st_->hashed - st_->early) / (1 << 20),
                static_cast<long long>(st_->tailTime.count())));
    return std::nullopt;
  }
  report(strf("SHA-256 校验失败 %s: expected %s, actual %s", file.c_str(), st_->expected.c_str(),
              actual.c_str()));
  return std::string(kDigestMismatchMsg);
}

}  // namespace tarnix
