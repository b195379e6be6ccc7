// Every endpoint of the service and of its object store that the engine knows by name.
// Nothing else in the program spells a domain or an edge address.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarnix::endpoints {

// Registrable domains of the service; the first is the primary one.
inline constexpr std::array<std::string_view, 2> kServiceDomains = {"kovalo.com", "kovalo.cn"};

// Front page of the service, sent as Referer.
inline constexpr std::string_view kHomePageURL = "https://www.kovalo.com/";

// Web front ends allowed to call the control API (lower case, no port, no trailing slash).
inline constexpr std::array<std::string_view, 4> kSiteOrigins = {
    "https://www.kovalo.com", "https://pan.kovalo.com", "https://dl.kovalo.com",
    "https://www.kovalo.cn"};

// Route-optimization service bases, in order of preference.
inline constexpr std::array<std::string_view, 2> kDefaultAPIBases = {"https://pan.kovalo.com",
                                                                     "https://www.kovalo.com"};

// Page opened in the browser when the engine starts with its UI wanted.
inline constexpr std::string_view kOfflineUIPage = "https://dl.kovalo.com";
// The name under which browsers find this program as the extension's native-messaging host.
inline constexpr std::string_view kNativeHostName = "com.kovalo.downloader";
// True when the last element of `path` names a manifest this program writes for the host
// `name`: "<name>.json" or "<name>.<form>.json" ("<name>.firefox.json"), ASCII case ignored.
bool isHostManifestFile(const std::string& path, std::string_view name);

// VIP download hosts: the VIP node host ("vip-n2"), "vip-node" and "vip".
inline constexpr std::string_view kVIPNodeHost = "vip-n2.kovalo.com";
inline constexpr std::array<std::string_view, 3> kVIPHosts = {
    "vip-n2.kovalo.com", "vip-node.kovalo.com", "vip.kovalo.com"};

// The cloud object store: its endpoint domain and the service's custom domain on it.
inline constexpr std::string_view kR2EndpointDomain = "r2.cloudflarestorage.com";
inline constexpr std::string_view kR2CustomDomain = "files.kovalo.com";

// Public IPv4 edges of the object store's network, spread over several /16 networks.
inline constexpr std::array<std::string_view, 12> kBuiltinEdges = {
    "104.16.123.96", "104.17.210.9", "104.18.32.7",   "104.19.161.33",
    "172.64.80.1",   "172.65.90.20", "172.66.40.118", "172.67.182.4",
    "162.159.140.5", "188.114.96.3", "188.114.97.7",  "141.101.115.10"};

// Browser User-Agent sent with downloads and service calls.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

}  // namespace tarnix::endpoints
