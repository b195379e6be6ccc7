#include "http/transfer_loop.h"

#include <algorithm>
#include <system_error>

#include "util/sockets.h"

namespace tarnix {
namespace {

// Idle connections a loop keeps; the pool's own limits decide which ones it uses again.
constexpr long kMaxCachedConns = 160;
// The longest sleep of a busy loop; curl's own timers cut it shorter.
constexpr int kPollMs = 1000;

// The local and the peer address of a connected socket, as bytes; empty when it has none.
std::string endpointsOf(curl_socket_t fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return {};
  std::string out(reinterpret_cast<const char*>(&local), localLen);
  out.append(reinterpret_cast<const char*>(&peer), peerLen);
  return out;
}

}  // namespace

TransferLoop::TransferLoop(bool threaded) : threaded_(threaded), multi_(curl_multi_init()) {
  if (!multi_) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConns);
  if (!threaded_) return;
  try {
    thread_ = std::thread([this] { main(); });
  } catch (...) {
    curl_multi_cleanup(multi_);
    throw;
  }
}

TransferLoop::~TransferLoop() {
  {
    MutexLock lk(cmdMu_);
    stop_ = true;
  }
  cmdCv_.notify_one();
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (auto& [e, en] : entries_) curl_multi_remove_handle(multi_, e);
  curl_multi_cleanup(multi_);  // closes the cached connections through closeSocket
}

void TransferLoop::post(std::function<void()> f) {
  {
    MutexLock lk(cmdMu_);
    cmds_.push_back(std::move(f));
  }
  cmdCv_.notify_one();
  curl_multi_wakeup(multi_);
}

void TransferLoop::call(std::function<void()> f) {
  if (!threaded_) {
    // The wake-up ends a driver's poll, and its pass runs f; else the caller runs it.
    post(std::move(f));
    MutexLock dl(driveMu_);
    runCommands();
    return;
  }
  if (std::this_thread::get_id() == thread_.get_id()) {
    f();
    return;
  }
  Mutex m;
  CondVar cv;
  bool done = false;
  post([&] {
    f();
    MutexLock lk(m);
    done = true;
    cv.notify_one();
  });
  MutexLock lk(m);
  cv.wait(lk, [&] { return done; });
}

void TransferLoop::ownerRuns(std::function<void()> f) {
  MutexLock dl(driveMu_);
  runCommands();  // after the commands that came first, such as a cancel
  f();
}

void TransferLoop::fromOwner(std::function<void()> f, bool wait) {
  if (!threaded_) {
    ownerRuns(std::move(f));
  } else if (wait) {
    call(std::move(f));
  } else {
    post(std::move(f));
  }
}

void TransferLoop::add(CURL* e, LoopTransfer* t) {
  auto f = [this, e, t] {
    auto en = std::make_unique<Entry>();
    en->loop = this;
    en->easy = e;
    en->t = t;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &TransferLoop::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, en.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &TransferLoop::closeSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      t->ended(CURLE_FAILED_INIT, {});
      t->detached();
      return;
    }
    entries_[e] = std::move(en);
  };
  fromOwner(std::move(f), false);
}

void TransferLoop::remove(CURL* e) {
  fromOwner([&] { removeOnLoop(e); }, true);
}

void TransferLoop::removeOnLoop(CURL* e) {
  auto it = entries_.find(e);
  if (it == entries_.end()) return;
  curl_multi_remove_handle(multi_, e);
  entries_.erase(it);
}

void TransferLoop::unpause(CURL* e) {
  fromOwner(
      [this, e] {
        if (entries_.count(e)) curl_easy_pause(e, CURLPAUSE_CONT);
      },
      false);
}

void TransferLoop::cancel(CURL* e, LoopTransfer* t) {
  post([this, e, t] {
    auto it = entries_.find(e);
    if (it != entries_.end() && it->second->t == t) removeOnLoop(e);
  });
}

void TransferLoop::closeIdle() {
  call([this] {
    std::vector<curl_socket_t> busy;
    for (auto& [e, en] : entries_) {
      curl_socket_t s = CURL_SOCKET_BAD;
      if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD)
        busy.push_back(s);
      for (auto o : en->opened) busy.push_back(o.fd);
    }
    MutexLock lk(sockMu_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
      const auto& [fd, k] = *it;
      if (k.endpoints.empty() || std::find(busy.begin(), busy.end(), fd) != busy.end()) {
        ++it;
      } else if (endpointsOf(fd) != k.endpoints) {
        it = sockets_.erase(it);  // closed behind our back: the number is not curl's now
      } else {
        breakSocket(fd);
        ++it;
      }
    }
  });
}

loopSocket TransferLoop::knownLocked(curl_socket_t fd) const {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return {};
  return {fd, it->second.serial};
}

bool TransferLoop::connectedOnLoop(CURL* e) {
  auto it = entries_.find(e);
  if (it == entries_.end()) return false;
  MutexLock lk(sockMu_);
  for (auto o : it->second->opened) {
    if (knownLocked(o.fd).serial != o.serial) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(o.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

bool TransferLoop::idleAndOpen(loopSocket s) {
  if (s.fd == CURL_SOCKET_BAD) return false;
  // Under the lock curl cannot close the descriptor (and another take its number) meanwhile.
  MutexLock lk(sockMu_);
  return knownLocked(s.fd).serial == s.serial && socketIdleAndOpen(s.fd);
}

curl_socket_t TransferLoop::openSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* en = static_cast<Entry*>(ud);
  curl_socket_t fd = tarnix::openSocket(a->family, a->socktype, a->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  MutexLock lk(en->loop->sockMu_);
  uint64_t serial = en->loop->nextSerial_++;
  en->loop->sockets_[fd] = {serial, {}};
  en->opened.push_back({fd, serial});
  return fd;
}

int TransferLoop::closeSocket(void* ud, curl_socket_t fd) {
  auto* loop = static_cast<TransferLoop*>(ud);
  {
    MutexLock lk(loop->sockMu_);
    loop->sockets_.erase(fd);
  }
  return tarnix::closeSocket(fd);
}

void TransferLoop::runCommands() {
  std::vector<std::function<void()>> batch;
  {
    MutexLock lk(cmdMu_);
    batch.swap(cmds_);
  }
  for (auto& f : batch) f();
}

LoopTransfer::Clk::time_point TransferLoop::pass() {
  using Clk = LoopTransfer::Clk;
  runCommands();
  if (entries_.empty()) return Clk::time_point::max();
  int running = 0;
  curl_multi_perform(multi_, &running);
  auto wake = Clk::time_point::max();
  int q = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &q)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    CURLcode code = m->data.result;
    auto it = entries_.find(e);
    if (it == entries_.end()) continue;
    LoopTransfer* t = it->second->t;
    loopSocket kept;
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD) {
      MutexLock lk(sockMu_);
      kept = knownLocked(s);
      if (kept.serial != 0) sockets_[s].endpoints = endpointsOf(s);
    }
    t->ended(code, kept);
    // Off the loop at once, so that its owner gives the handle back without asking the loop.
    removeOnLoop(e);
    t->detached();
    if (!threaded_) wake = Clk::time_point::min();  // news for the owner that drives
  }
  for (auto& [e, en] : entries_) wake = std::min(wake, en->t->passEnded());
  return wake;
}

void TransferLoop::poll(LoopTransfer::Clk::time_point until) {
  auto now = LoopTransfer::Clk::now();
  until = std::min(until, now + std::chrono::milliseconds(kPollMs));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(ms, 0)), nullptr);
}

void TransferLoop::drive(LoopTransfer::Clk::time_point until) {
  MutexLock dl(driveMu_);
  auto wake = std::min(until, pass());
  if (wake <= LoopTransfer::Clk::now()) return;
  poll(wake);
  pass();
}

void TransferLoop::main() {
  for (;;) {
    {
      MutexLock lk(cmdMu_);
      // With nothing attached there is nothing for curl to watch: sleep until told.
      cmdCv_.wait(lk,
                  [&]() REQUIRES(cmdMu_) { return stop_ || !cmds_.empty() || !entries_.empty(); });
      if (stop_ && cmds_.empty()) return;
    }
    auto wake = pass();
    if (!entries_.empty()) poll(wake);
  }
}

}  // namespace tarnix
