// Shared by the fuzz targets: a private sandbox for every setting that names a folder, and
// the split of one input into several text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::fuzz {

// Once per process: HOME, LOCALAPPDATA, XDG_CONFIG_HOME and TARN_DOWNLOAD_ROOT point into a
// fresh temporary folder (the download root itself is not created), so nothing a target does
// reaches the user's files. Returns that folder.
const std::string& sandbox();

// The input cut at its first (n - 1) newlines into n fields; missing fields are empty.
std::vector<std::string_view> splitFields(const uint8_t* data, size_t size, size_t n);

// Stops the input with a sanitizer-visible report when a property of a parser does not hold.
void check(bool ok, const char* what);

}  // namespace tarnix::fuzz
