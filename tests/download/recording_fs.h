// A file layer for the task journal that writes through to the real files and keeps what a
// power cut would leave of the journal: the bytes flushed so far. It counts flushes, can hold
// the next one until released, can fail the next append, and notes each folder flushed with
// what of the journal was on the disk at that moment.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/journal_fs.h"

namespace tarnix {

class RecordingFS : public JournalFS {
 public:
  Status append(int fd, std::string_view bytes) override {
    {
      std::lock_guard lk(mu_);
      if (failAppend_) {
        failAppend_ = false;
        // Half of it reaches the file, as with a full disk.
        (void)JournalFS::append(fd, bytes.substr(0, bytes.size() / 2));
        written_ += bytes.substr(0, bytes.size() / 2);
        return fail("write: no space", 28);
      }
      written_ += bytes;
    }
    return JournalFS::append(fd, bytes);
  }
  Status sync(int fd) override {
    std::unique_lock lk(mu_);
    ++syncs_;
    holding_ = hold_;
    hold_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holding_; });
    lk.unlock();
    Status st = JournalFS::sync(fd);
    lk.lock();
    durable_ = written_;
    return st;
  }
  Status createFlushed(const std::string& path, std::string_view bytes) override {
    {
      std::lock_guard lk(mu_);
      written_ = std::string(bytes);
      ++created_;
    }
    // Flushed through sync(): counted, and the image becomes these bytes.
    return JournalFS::createFlushed(path, bytes);
  }

  Status syncDir(const std::string& dir) override {
    {
      std::lock_guard lk(mu_);
      folderSyncs_.emplace_back(dir, durable_);
    }
    return JournalFS::syncDir(dir);
  }

  // The journal a power cut would leave now.
  std::string durable() {
    std::lock_guard lk(mu_);
    return durable_;
  }
  int syncs() {
    std::lock_guard lk(mu_);
    return syncs_;
  }
  int filesCreated() {
    std::lock_guard lk(mu_);
    return created_;
  }
  // The next sync waits in place until release(); holding() tells when it does.
  void holdNextSync() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  bool holding() {
    std::lock_guard lk(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // The flushes of `dir` so far, each with the journal a power cut would have left just before.
  std::vector<std::string> folderSyncs(const std::string& dir) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [d, before] : folderSyncs_)
      if (d == dir) out.push_back(before);
    return out;
  }
  void failNextAppend() {
    std::lock_guard lk(mu_);
    failAppend_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string written_;  // the journal file as written (the newest file created, then appends)
  std::string durable_;  // as flushed
  std::vector<std::pair<std::string, std::string>> folderSyncs_;  // (folder, durable_ then)
  int syncs_ = 0;
  int created_ = 0;
  bool hold_ = false;
  bool holding_ = false;
  bool failAppend_ = false;
};

}  // namespace tarnix
