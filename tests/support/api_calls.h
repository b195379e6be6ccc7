// Calls to the engine's control API on 127.0.0.1 for the end-to-end tests: one fresh
// connection per call, a minute at most for the reply. A reply's body comes back as JSON
// (discarded when it is none); no reply at all comes back as null, with status 0.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnix::testing {

nlohmann::json apiGet(int port, const std::string& path, int* status = nullptr);
// POSTs `body` as JSON text.
nlohmann::json apiPost(int port, const std::string& path, const nlohmann::json& body,
                       int* status = nullptr);
// POSTs `text` as it is (with the JSON media type), well-formed or not.
nlohmann::json apiPostText(int port, const std::string& path, const std::string& text,
                           int* status = nullptr);
// Polls the task's status until it is done or failed, or `limit` passes; its last snapshot
// (null when there was none).
nlohmann::json followTask(int port, const std::string& id,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarnix::testing
