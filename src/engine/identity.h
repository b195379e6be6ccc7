// The engine's fixed identity: reported in the health record and compared in other engines.
#pragma once

namespace tarnix {

inline constexpr const char* kEngineVersion = "2.5.0";
inline constexpr const char* kEngineAppId = "kovalo-dl-go";
inline constexpr const char* kEngineKind = "go";
inline constexpr int kDefaultPorts[] = {18766, 18767, 18768};
inline constexpr int kDefaultPort = 18766;

// The real platform's name as replies report it.
#ifdef _WIN32
inline constexpr const char* kPlatformName = "win32";
#else
inline constexpr const char* kPlatformName = "linux";
#endif

}  // namespace tarnix
