#include "download/task_snapshot.h"

#include <cmath>

namespace tarnix {

double roundTo(double v, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;  // std::round rounds halves away from zero
}

}  // namespace tarnix
