#include "download/segment_slabs.h"

#include <cerrno>
#include <cstring>

namespace tarnix {
namespace {

// How long a partly filled slab may wait for more before it is written anyway: a bound on
// how far the file (and the progress shown) trails a slow answer, not a behaviour timer.
constexpr auto kStaleSlab = std::chrono::milliseconds(200);

}  // namespace

segmentSlabs::segmentSlabs(segmentRun& run, const segment& seg, int64_t written,
                           std::span<char> buf)
    : run_(run), seg_(seg), written_(written), queued_(written) {
  size_t half = buf.size() / 2;
  slabs_[0] = buf.first(half);
  slabs_[1] = buf.subspan(half, half);
}

segmentSlabs::~segmentSlabs() { settle(); }

bool segmentSlabs::put(std::span<const char> piece) {
  while (!piece.empty() && !failed_) {
    std::span<char> slab = slabs_[cur_];
    if (fill_ == 0) filledSince_ = std::chrono::steady_clock::now();
    size_t k = std::min(piece.size(), slab.size() - fill_);
    std::memcpy(slab.data() + fill_, piece.data(), k);
    fill_ += k;
    queued_ += static_cast<int64_t>(k);
    piece = piece.subspan(k);
    if (fill_ == slab.size()) send();
  }
  return !failed_;
}

void segmentSlabs::flushIfStale() {
  if (fill_ > 0 && std::chrono::steady_clock::now() - filledSince_ >= kStaleSlab) send();
}

bool segmentSlabs::flush() {
  send();
  settle();
  return !failed_;
}

void segmentSlabs::send() {
  if (fill_ == 0) return;
  settle();  // the other slab must be in the file before this one counts
  if (failed_) return;
  partWriter::job& j = jobs_[cur_];
  j.data = slabs_[cur_].first(fill_);
  j.offset = seg_.start + queued_ - static_cast<int64_t>(fill_);
  flightEnd_ = queued_;
  inFlight_ = true;
  if (run_.writer) {
    run_.writer->submit(j);
  } else {
    Result<size_t> r = run_.file.WriteAt(j.data, j.offset);
    std::lock_guard lk(j.m);
    j.res = std::move(r);
  }
  cur_ ^= 1;
  fill_ = 0;
}

void segmentSlabs::settle() {
  if (!inFlight_) return;
  inFlight_ = false;
  Result<size_t> r = partWriter::wait(jobs_[cur_ ^ 1]);
  if (!r) {
    failed_ = true;
    if (r.error().sys != ECANCELED) run_.writeFailed(std::move(r).error());
    return;
  }
  written_ = flightEnd_;
  run_.progress.note(seg_.idx, written_);
  run_.task.setSegBytes(seg_.idx, written_);
}

}  // namespace tarnix
