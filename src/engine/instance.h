// Finding and handing over between engines on this machine's candidate ports: the health
// probe, the identity test, the graceful-shutdown request and the bindable-port finder.
// Used by start-up and by the native-messaging host. Stateless; any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

// The decoded health record of whatever answers GET /health on 127.0.0.1:port with `ok` true;
// nullopt otherwise. Sends X-Tarn-Token when TARN_TOKEN is set.
std::optional<nlohmann::json> localHealthProbe(int port, std::chrono::milliseconds timeout);

// True for a record of an engine of this kind: ok true and one of app "kovalo-dl-go",
// engine "go", standaloneUI true (a member of the wrong type counts as absent).
bool isEngineRecord(const nlohmann::json& rec);

// The record's `version` when it is text, else empty.
std::string recordVersion(const nlohmann::json& rec);

// Asks the engine on port to stop, then waits up to 1.8 s for it to stop answering.
void requestGracefulShutdown(int port);

// The first port of the list where a listener on 127.0.0.1 can be opened (and is closed
// again at once); 0 when none. `refused`, when given, receives the ports tried before that
// the system itself refused (the access error: a reserved range on Windows).
int findBindablePort(const std::vector<int>& ports, std::vector<int>* refused = nullptr);

// A bind failed because the system refuses the port (EACCES, WSAEACCES), not because another
// program holds it.
bool isPortRefusal(int err);

// What a person can do when the system refused these ports: Windows keeps ranges of ports for
// Hyper-V, WSL and Docker; the command that lists them, and TARN_PORT to choose another.
std::string refusedPortsAdvice(const std::vector<int>& refused);

}  // namespace tarnix
