#include "util/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tarnix {
namespace {

struct armedStep {
  std::string name;
  long after = 1;
  std::atomic<long> seen{0};
};

armedStep* readArmed() {
  const char* v = std::getenv("TARN_TEST_CRASH_AT");
  if (!v || !*v) return nullptr;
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
  if (armed->seen.fetch_add(1) + 1 == armed->after) ::kill(::getpid(), SIGKILL);
}

}  // namespace tarnix
