// The wire form of route optimization: the status record of GET /boost/status and of a switch
// that worked (the health record takes enabled, active and mode from it), and the reply to a
// switch-on that got no edges from the service.
#pragma once

#include <nlohmann/json.hpp>

#include "routing/boost_manager.h"

namespace tarnix {

// {"ok":true,"enabled","active","mode","activeRoutes","error"}; mode is "boost" while active,
// else "direct".
nlohmann::ordered_json boostStatusRecord(const boostStatus& s);

// {"ok":false,"code":"NETWORK","message"}: every failure to switch on is one of reaching the
// service or of its answer.
nlohmann::ordered_json boostFailureRecord(const Error& why);

}  // namespace tarnix
