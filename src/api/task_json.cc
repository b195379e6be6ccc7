/*
 * Turns a task snapshot into JSON by walking it with a visitor that receives each key and value in
 * one fixed order. taskJSON stores the pairs in an ordered object, while appendTaskJSON matches
 * the values by position with key texts that are built on first use and shared by later calls. The
 * walk that builds those texts and the walk that writes the values must therefore visit the same
 * members in the same order.
 */
#include "api/task_json.h"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "util/json_text.h"

namespace tarnix {
namespace {

// The members in the order the API has always written them.
template <class Visit>
void eachMember(const TaskSnapshot& s, Visit&& v) {
  v("id", s.id);
  v("state", s.state);
  v("paused", s.paused);
  v("done", s.done);
  v("total", s.total);
  v("pct", s.pct);
  v("mbps", s.mbps);
  v("avgMbps", s.avgMbps);
  v("etaSec", s.etaSec);
  v("dest", s.dest);
  v("file", s.file);
  v("conns", s.conns);
  v("activeConns", s.activeConns);
  v("segMB", s.segMB);
  v("elapsed", s.elapsed);
  v("retries", s.retries);
  v("failedSegs", s.failedSegs);
  v("error", s.error);
  v("supportsRange", s.supportsRange);
  v("resumedSegs", s.resumedSegs);
  v("resumedMB", s.resumedMB);
  v("expired", s.expired);
  v("short", s.shortID);
  v("mode", s.mode);
  v("canRelink", s.canRelink);
}

// The text before each member's value, built once from the list: {"id": then ,"state": ...
const std::vector<std::string>& memberPrefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> p;
    eachMember(TaskSnapshot{}, [&p](const char* key, const auto&) {
      // The first prefix opens the object and the later ones start with a comma, so appendTaskJSON
      // only has to add the closing brace.
      p.push_back(std::string(p.empty() ? "{\"" : ",\"") + key + "\":");
    });
    return p;
  }();
  return prefixes;
}

// Writes each member straight as compact text.
struct textWriter {
  std::string& out;
  const std::vector<std::string>& prefixes = memberPrefixes();
  // Index of the prefix for the next value; it is not reset, so a writer serves one object only.
  size_t next = 0;

  template <class T>
  void operator()(const char*, const T& value) {
    out += prefixes[next++];
    if constexpr (std::is_same_v<T, std::string>)
      jsonText::appendStr(out, value);
    else if constexpr (std::is_same_v<T, bool>)
      jsonText::appendBool(out, value);
    else if constexpr (std::is_integral_v<T>)
      jsonText::appendInt(out, static_cast<int64_t>(value));
    else
      jsonText::appendNum(out, value);
  }
};

}  // namespace

nlohmann::ordered_json taskJSON(const TaskSnapshot& s) {
  nlohmann::ordered_json j;
  eachMember(s, [&j](const char* key, const auto& value) { j[key] = value; });
  return j;
}

void appendTaskJSON(std::string& out, const TaskSnapshot& s) {
  textWriter w{out};
  eachMember(s, w);
  out += '}';
}

}  // namespace tarnix
