#include "http/error_text.h"

#include "engine/allow_lists.h"
#include "util/strings.h"

namespace tarnix {
namespace {

constexpr size_t kMaxBytes = 140;

bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// Cuts at most `max` bytes without splitting a UTF-8 sequence: a cut character would make the
// message invalid UTF-8, which the JSON writer refuses.
std::string cutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string sanitizeErrText(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return {};
  std::string low = toLowerASCII(t);
  if (containsAny(low, {"no such host"})) return "高速通道连接解析失败，请检查网络或点击续链重试";
  if (containsAny(low, {"timeout", "deadline exceeded"})) return "网络连接超时，请点击续链或重试";
  if (containsAny(low, {"connection reset", "broken pipe", "eof"}))
    return "下载连接中断，可点击续链继续传输";
  if (containsAny(low, {"context canceled"})) return "下载已中断";
  std::string out = redactLinks(t, "[链接已隐藏]");
  out = redactServiceHosts(out, "[高速通道]");
  return cutUTF8(std::move(out), kMaxBytes);
}

std::string sanitizeErr(const std::optional<Error>& err) {
  if (!err) return {};
  return sanitizeErrText(err->msg);
}

}  // namespace tarnix
