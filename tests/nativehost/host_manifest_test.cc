// The native-messaging manifests: which arguments are ids of which browser family, the two
// manifest forms, and installing into and removing from the per-user slots of this platform.
#include "nativehost/host_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/test_util.h"
#include "test_paths.h"
#include "util/strings.h"

namespace tarnix {
namespace {

using json = nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";

TEST(HostIds, ArgumentsSortIntoChromiumAndFirefoxIds) {
  struct Case {
    std::string arg;
    const char* kind;  // "chromium", "firefox" or "bad"
    std::string id;    // the id kept
  } cases[] = {
      {kChromeId, "chromium", kChromeId},
      {"chrome-extension://" + kChromeId + "/", "chromium", kChromeId},
      {" chrome-extension://" + kChromeId + " ", "chromium", kChromeId},
      {"downloader@kovalo.com", "firefox", "downloader@kovalo.com"},
      {"@addon-example", "firefox", "@addon-example"},
      {"My_Add-on.2@Example.org", "firefox", "My_Add-on.2@Example.org"},
      {"{daf44bf7-a45e-4450-979c-91cf07434c3d}", "firefox",
       "{daf44bf7-a45e-4450-979c-91cf07434c3d}"},
      {"{DAF44BF7-A45E-4450-979C-91CF07434C3D}", "firefox",
       "{DAF44BF7-A45E-4450-979C-91CF07434C3D}"},
      {std::string(40, 'a') + "@" + std::string(39, 'b'), "firefox",
       std::string(40, 'a') + "@" + std::string(39, 'b')},
      {std::string(40, 'a') + "@" + std::string(40, 'b'), "bad", ""},  // 81 characters
      {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", "bad", ""},
      {kChromeId + "q", "bad", ""},
      {"moz-extension://0b4a5c3e-1f2a-4b5c-8d9e-0f1a2b3c4d5e", "bad", ""},
      {"addon@", "bad", ""},
      {"a@b@c", "bad", ""},
      {"a b@c", "bad", ""},
      {"a\"@c", "bad", ""},
      {"x@c/../..", "bad", ""},
      {"{daf44bf7-a45e-4450-979c-91cf07434c3}", "bad", ""},
      {"daf44bf7-a45e-4450-979c-91cf07434c3d", "bad", ""},
      {"{daf44bf7-a45e-4450-979c-91cf07434c3g}", "bad", ""},
      {"", "bad", ""},
  };
  for (const auto& c : cases) {
    hostIds ids = sortHostIds({c.arg});
    std::string kind = !ids.bad.empty() ? "bad" : !ids.chromium.empty() ? "chromium" : "firefox";
    EXPECT_EQ(kind, c.kind) << c.arg;
    const auto& kept = kind == "chromium" ? ids.chromium : ids.firefox;
    if (kind != "bad") {
      EXPECT_EQ(kept, std::vector<std::string>{c.id}) << c.arg;
    }
  }
  // Both kinds at once, repeats dropped, order kept; the first bad one is named.
  hostIds mixed = sortHostIds({"b@x", kChromeId, "a@x", "chrome-extension://" + kChromeId, "b@x"});
  EXPECT_EQ(mixed.chromium, std::vector<std::string>{kChromeId});
  EXPECT_EQ(mixed.firefox, (std::vector<std::string>{"b@x", "a@x"}));
  EXPECT_EQ(sortHostIds({kChromeId, "nope", "a@x"}).bad, "nope");
}

// The ids the installer registers: every line one id that --install-native-host takes.
TEST(HostIds, TheInstallersListHoldsOnlyIds) {
  std::vector<std::string> listed;
  for (const auto& line :
       splitOn(testing::readFile(TARNIX_TEST_DIR "/../packaging/extension-ids.txt"), '\n')) {
    std::string_view id = trimView(std::string_view(line).substr(0, line.find('#')));
    if (!id.empty()) listed.emplace_back(id);
  }
  hostIds ids = sortHostIds(listed);
  EXPECT_EQ(ids.bad, "");
  EXPECT_EQ(ids.chromium.size() + ids.firefox.size(), listed.size());
  EXPECT_FALSE(ids.chromium.empty());
  EXPECT_FALSE(ids.firefox.empty());
}

TEST(HostManifest, ChromiumAndFirefoxForms) {
  // A Windows path with a Chinese folder: escaped as JSON wants, read back unchanged.
  const std::string program = "C:\\Users\\u\\AppData\\Local\\Programs\\下载 工具\\tarnix.exe";
  json chromium =
      json::parse(hostManifestText(program, {kChromeId, "ponmlkjihgfedcbaponmlkjihgfedcba"}));
  json firefox = json::parse(firefoxManifestText(program, {"downloader@kovalo.com", "@x"}));
  for (const json* m : {&chromium, &firefox}) {
    EXPECT_EQ((*m)["name"], "com.kovalo.downloader");
    EXPECT_EQ((*m)["type"], "stdio");
    EXPECT_EQ((*m)["path"], program);
  }
  EXPECT_EQ(chromium["allowed_origins"],
            json::array({"chrome-extension://" + kChromeId + "/",
                         "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}));
  EXPECT_FALSE(chromium.contains("allowed_extensions"));
  EXPECT_EQ(firefox["allowed_extensions"], json::array({"downloader@kovalo.com", "@x"}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
}

// The slots of this platform below a sandboxed home and config folder.
class HostSlots : public ::testing::Test {
 protected:
  std::string chromeFile() const {
    return tmp_.path() + "/cfg/google-chrome/NativeMessagingHosts/com.kovalo.downloader.json";
  }
  std::string firefoxFile() const {
    return tmp_.path() + "/home/.mozilla/native-messaging-hosts/com.kovalo.downloader.json";
  }
  std::vector<NativeHostSlot> slots() const {
    return nativeHostSlots("com.kovalo.downloader", "/opt/tarnix/tarnix-component");
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path() + "/home"};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path() + "/cfg"};
};

TEST_F(HostSlots, EachFamilyIsWrittenOnlyWithItsIds) {
  std::vector<NativeHostSlot> all = slots();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().browser, "Firefox");
  EXPECT_TRUE(all.back().firefox);
  EXPECT_EQ(all.back().manifestPath, firefoxFile());

  // Chromium ids only: four manifests, Firefox's folder untouched.
  hostReport r =
      installHostManifests(all, "/opt/tarnix/tarnix-component", sortHostIds({kChromeId}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "Chrome: installed " + chromeFile());
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/home/.mozilla"));

  // Then a Firefox id: its manifest comes, the Chromium ones stay as they were.
  r = installHostManifests(all, "/opt/tarnix/tarnix-component", sortHostIds({"a@kovalo.com"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.lines, std::vector<std::string>{"Firefox: installed " + firefoxFile()});
  EXPECT_EQ(json::parse(testing::readFile(firefoxFile()))["allowed_extensions"],
            json::array({"a@kovalo.com"}));
  EXPECT_EQ(json::parse(testing::readFile(chromeFile()))["allowed_origins"],
            json::array({"chrome-extension://" + kChromeId + "/"}));

  // Both again: nothing to do, and it says so.
  r = installHostManifests(all, "/opt/tarnix/tarnix-component",
                           sortHostIds({kChromeId, "a@kovalo.com"}));
  ASSERT_EQ(r.lines.size(), 5u);
  for (const auto& line : r.lines) EXPECT_NE(line.find(": unchanged "), std::string::npos) << line;

  r = uninstallHostManifests(all);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.lines.back(), "Firefox: removed " + firefoxFile());
  EXPECT_FALSE(std::filesystem::exists(chromeFile()));
  EXPECT_FALSE(std::filesystem::exists(firefoxFile()));
  r = uninstallHostManifests(all);
  EXPECT_EQ(r.lines[0], "Chrome: not installed " + chromeFile());
}

TEST_F(HostSlots, AWriteThatFailsIsReportedAndTheRestGoOn) {
  // Chrome's folder is taken by a file.
  std::filesystem::create_directories(tmp_.path() + "/cfg");
  testing::writeFile(tmp_.path() + "/cfg/google-chrome", "x");
  hostReport r =
      installHostManifests(slots(), "/opt/tarnix/tarnix-component", sortHostIds({kChromeId}));
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_TRUE(r.lines[0].starts_with("Chrome: failed: ")) << r.lines[0];
  EXPECT_TRUE(r.lines[1].starts_with("Chromium: installed ")) << r.lines[1];
}

TEST(HostSlotsUnknown, OnlyBrowsersWhoseFolderIsKnown) {
  ScopedEnv home("HOME", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_TRUE(nativeHostSlots("com.kovalo.downloader", "/opt/x").empty());
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  auto slots = nativeHostSlots("com.kovalo.downloader", "/opt/x");
  ASSERT_EQ(slots.size(), 4u);  // Firefox's folder is in the home folder
  EXPECT_EQ(slots[3].manifestPath,
            "/cfg/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kovalo.downloader.json");
}

}  // namespace
}  // namespace tarnix
