#include "util/crash_point.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "util/sysfile.h"

namespace tarnix {
namespace {

struct armedStep {
  std::string name;
  long after = 1;
  std::atomic<long> seen{0};
};

armedStep* readArmed() {
  std::string v = sysGetEnv("TARN_TEST_CRASH_AT");
  if (v.empty()) return nullptr;
  auto* a = new armedStep();
  std::string s(v);
  if (auto colon = s.rfind(':'); colon != std::string::npos) {
    a->after = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (a->after < 1) a->after = 1;
    s.resize(colon);
  }
  a->name = s;
  return a;
}

}  // namespace

void crashPoint(const char* step) {
  static armedStep* armed = readArmed();  // read once; never freed
  if (!armed || armed->name != step) return;
  if (armed->seen.fetch_add(1) + 1 == armed->after) sysKillSelf();
}

}  // namespace tarnix
