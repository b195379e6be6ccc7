#include "api/request_framing.h"

#include <algorithm>
#include <optional>

#include "util/strings.h"

namespace tarnix {
namespace {

// A chunk-size line with its extensions; longer ones are refused.
constexpr size_t kMaxChunkLine = 4096;

struct Line {
  std::string_view text;  // without its CRLF or LF
  size_t next;            // first byte after the line break
};

std::optional<Line> lineAt(std::string_view buf, size_t pos) {
  size_t nl = buf.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  size_t end = nl > pos && buf[nl - 1] == '\r' ? nl - 1 : nl;
  return Line{buf.substr(pos, end - pos), nl + 1};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1*DIGIT without sign or blank, at most 18 digits (so it fits any length type).
std::optional<uint64_t> decimalLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

FrameResult RequestFramer::refuse(int status) {
  FrameResult r;
  r.kind = FrameResult::kRefused;
  r.status = status;
  r.headComplete = stage_ != Stage::kHead;
  r.method = req_.method;
  r.fields = std::move(fields_);
  return r;
}

FrameResult RequestFramer::ready(size_t consumed) {
  FrameResult r;
  r.kind = FrameResult::kReady;
  r.consumed = consumed;
  r.headComplete = true;
  if (!req_.body.empty()) lines_ += strf("Content-Length: %zu\r\n", req_.body.size());
  req_.head += lines_ + "\r\n";
  r.request = std::move(req_);
  r.fields = std::move(fields_);
  return r;
}

bool RequestFramer::parseHead(std::string_view buf, FrameResult* refused) {
  auto line = lineAt(buf, headStart_);
  std::string_view requestLine = line->text;
  req_.method = std::string(requestLine.substr(0, requestLine.find(' ')));
  req_.head = std::string(requestLine) + "\r\n";
  bool http10 = requestLine.ends_with(" HTTP/1.0");

  std::optional<uint64_t> length;
  bool hasLength = false, hasCoding = false;
  std::vector<bool> seen(single_.size());
  std::vector<std::string> codings;
  for (size_t at = line->next; at < headEnd_;) {
    auto l = lineAt(buf, at);
    at = l->next;
    std::string_view text = l->text;
    if (text.empty()) break;
    // Folded lines are obsolete and let two readers disagree about a field.
    if (text[0] == ' ' || text[0] == '\t') {
      *refused = refuse(400);
      return false;
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      lines_ += std::string(text) + "\r\n";
      continue;
    }
    std::string_view name = text.substr(0, colon);
    if (name.empty() || name.back() == ' ' || name.back() == '\t') {
      *refused = refuse(400);
      return false;
    }
    std::string_view value = trimView(text.substr(colon + 1));
    fields_.emplace_back(std::string(name), std::string(value));
    // Counted whatever the value, an empty one too: a reader that drops empty fields would
    // see only the other one.
    for (size_t k = 0; k < single_.size(); ++k) {
      if (!equalsFold(name, single_[k])) continue;
      if (seen[k]) {
        *refused = refuse(400);
        return false;
      }
      seen[k] = true;
    }
    // NUL or CR inside a field (RFC 9110, section 5.5): the library would cut the value short
    // there, so that what it checks differs from what was sent.
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
      *refused = refuse(400);
      return false;
    }
    if (equalsFold(name, "Content-Length")) {
      hasLength = true;
      // A list of equal values is one length; anything else is no length at all.
      for (const auto& part : splitOn(value, ',')) {
        auto v = decimalLength(trimView(part));
        if (!v || (length && *length != *v)) {
          *refused = refuse(400);
          return false;
        }
        length = v;
      }
      continue;
    }
    if (equalsFold(name, "Transfer-Encoding")) {
      hasCoding = true;
      for (const auto& part : splitOn(value, ',')) {
        std::string c = toLowerASCII(trimView(part));
        if (!c.empty()) codings.push_back(std::move(c));
      }
      continue;
    }
    if (equalsFold(name, "Expect")) {
      expectsContinue_ = equalsFold(value, "100-continue");
      continue;
    }
    if (equalsFold(name, "Range") || equalsFold(name, "If-Range")) continue;
    lines_ += std::string(text) + "\r\n";
  }

  if (hasCoding) {
    // Both framings at once, a coding on an HTTP/1.0 request, or chunked that is not the last
    // coding (or applied twice): the body's end cannot be known (RFC 9112, section 6).
    long chunked = std::count(codings.begin(), codings.end(), "chunked");
    if (hasLength || http10 || codings.empty() || codings.back() != "chunked" || chunked != 1) {
      *refused = refuse(400);
      return false;
    }
    if (codings.size() > 1) {  // a coding besides chunked, which this server does not decode
      *refused = refuse(501);
      return false;
    }
    stage_ = Stage::kChunkSize;
  } else if (hasLength && length && *length > cap_) {
    // A body that can only be refused is not waited for: the request goes on without it, and
    // the connection ends after the reply.
    req_.bodyCut = true;
    stage_ = Stage::kLength;
    left_ = 0;
  } else if (hasLength && length && *length > 0) {
    left_ = *length;
    stage_ = Stage::kLength;
  } else {
    // No length: the body is empty.
    stage_ = Stage::kLength;
    left_ = 0;
  }
  pos_ = headEnd_;
  return true;
}

FrameResult RequestFramer::next(std::string_view buf) {
  if (stage_ == Stage::kHead) {
    for (;;) {
      auto line = lineAt(buf, lineStart_);
      if (bareCR(buf, line ? line->next : buf.size())) return refuse(400);
      if (!line) {
        if (buf.size() - headStart_ > kMaxRequestHead) return refuse(431);
        return {};
      }
      lineStart_ = line->next;
      if (!sawRequestLine_) {
        // Blank lines before a request are skipped (RFC 9112, section 2.2).
        if (line->text.empty()) {
          headStart_ = lineStart_;
          if (headStart_ > kMaxRequestHead) return refuse(400);
          continue;
        }
        sawRequestLine_ = true;
      } else if (line->text.empty()) {
        headEnd_ = lineStart_;
        break;
      }
      if (lineStart_ - headStart_ > kMaxRequestHead) return refuse(431);
    }
    FrameResult refused;
    if (!parseHead(buf, &refused)) return refused;
  }
  return body(buf);
}

bool RequestFramer::bareCR(std::string_view buf, size_t end) {
  std::string_view head = buf.substr(0, end);
  while (crScan_ < end) {
    size_t cr = head.find('\r', crScan_);
    if (cr == std::string_view::npos) {
      crScan_ = end;
      break;
    }
    if (cr + 1 >= buf.size()) {
      crScan_ = cr;
      break;
    }
    if (buf[cr + 1] != '\n') return true;
    crScan_ = cr + 2;
  }
  return false;
}

FrameResult RequestFramer::body(std::string_view buf) {
  auto needMore = [&] {
    FrameResult r;
    r.headComplete = true;
    r.expectsContinue = expectsContinue_;
    r.settled = pos_;
    return r;
  };
  // Keeps up to the cap; true when the body went past it (the rest is not read).
  auto keep = [&](std::string_view data) {
    size_t room = cap_ - req_.body.size();
    req_.body.append(data.substr(0, std::min(room, data.size())));
    if (data.size() <= room) return false;
    req_.bodyCut = true;
    return true;
  };
  // Takes what is here of the current body part (a length's or a chunk's); true when the body
  // went past its bound.
  auto takeData = [&] {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, buf.size() - pos_));
    bool cut = keep(buf.substr(pos_, take));
    pos_ += take;
    left_ -= take;
    return cut;
  };
  for (;;) {
    switch (stage_) {
      case Stage::kHead:
        return {};
      case Stage::kLength: {
        if (takeData()) return ready(pos_);
        if (left_ > 0) return needMore();
        return ready(pos_);
      }
      case Stage::kChunkSize: {
        auto line = lineAt(buf, pos_);
        if (!line) return buf.size() - pos_ > kMaxChunkLine ? refuse(400) : needMore();
        std::string_view t = line->text;
        if (t.size() > kMaxChunkLine || t.find('\r') != std::string_view::npos) return refuse(400);
        uint64_t size = 0;
        size_t i = 0;
        for (; i < t.size() && hexValue(t[i]) >= 0; ++i) {
          if (i == 15) return refuse(400);  // no body of this API comes near 2^60 bytes
          size = size * 16 + static_cast<uint64_t>(hexValue(t[i]));
        }
        if (i == 0) return refuse(400);
        // After the size only blanks before a chunk extension, which is ignored.
        std::string_view rest = t.substr(i);
        size_t k = rest.find_first_not_of(" \t");
        if (k != std::string_view::npos && rest[k] != ';') return refuse(400);
        pos_ = line->next;
        left_ = size;
        stage_ = size == 0 ? Stage::kTrailer : Stage::kChunkData;
        break;
      }
      case Stage::kChunkData: {
        if (takeData()) return ready(pos_);
        if (left_ > 0) return needMore();
        stage_ = Stage::kChunkEnd;
        break;
      }
      case Stage::kChunkEnd: {
        if (pos_ >= buf.size()) return needMore();
        if (buf[pos_] == '\n') {
          pos_ += 1;
        } else if (buf[pos_] == '\r') {
          if (pos_ + 1 >= buf.size()) return needMore();
          if (buf[pos_ + 1] != '\n') return refuse(400);
          pos_ += 2;
        } else {
          return refuse(400);
        }
        stage_ = Stage::kChunkSize;
        break;
      }
      case Stage::kTrailer: {
        auto line = lineAt(buf, pos_);
        if (!line) {
          return trailerBytes_ + (buf.size() - pos_) > kMaxRequestHead ? refuse(431) : needMore();
        }
        trailerBytes_ += line->next - pos_;
        if (trailerBytes_ > kMaxRequestHead) return refuse(431);
        if (line->text.find('\r') != std::string_view::npos) return refuse(400);
        pos_ = line->next;
        if (line->text.empty()) return ready(pos_);
        break;
      }
    }
  }
}

}  // namespace tarnix
