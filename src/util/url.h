// Link parsing through libcurl's URL API, the one parser every subsystem uses.
#pragma once

#include <optional>
#include <string>

namespace tarnix {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string host;      // as written, without the brackets of an IPv6 literal
  std::string port;      // as written; empty when none
  std::string path;      // still percent-encoded
  std::string query;     // without "?"; empty when none
  std::string fragment;  // without "#"
};

// nullopt when the text is not an absolute link with a scheme. Any scheme is accepted.
std::optional<ParsedURL> parseURL(const std::string& link);

}  // namespace tarnix
