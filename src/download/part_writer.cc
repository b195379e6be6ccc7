#include "download/part_writer.h"

namespace tarnix {

partWriter::partWriter(safePartFile& file)
    : file_(file), thread_([this](std::stop_token st) { loop(st); }) {}

partWriter::~partWriter() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void partWriter::submit(job& j) {
  {
    std::lock_guard jl(j.m);
    j.done = false;
  }
  {
    std::lock_guard lk(mu_);
    queue_.push_back(&j);
  }
  cv_.notify_one();
}

Result<size_t> partWriter::wait(job& j) {
  std::unique_lock lk(j.m);
  j.cv.wait(lk, [&] { return j.done; });
  Result<size_t> r = std::move(j.res);
  j.res = size_t{0};
  return r;
}

void partWriter::loop(std::stop_token stop) {
  for (;;) {
    job* j = nullptr;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !queue_.empty(); });
      // A stop leaves nothing unwritten: every queued slab has a fetch waiting for it.
      if (queue_.empty()) return;
      j = queue_.front();
      queue_.pop_front();
    }
    Result<size_t> r = file_.WriteAt(j->data, j->offset);
    std::lock_guard jl(j->m);
    j->res = std::move(r);
    j->done = true;
    j->cv.notify_one();
  }
}

}  // namespace tarnix
