// Native-messaging registrations in the real registry (run under Wine in the test suite), under
// a host name of their own, and the wait for another process's end.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/platform_detail.h"
#include "platform/registry_util_win.h"
#include "util/sysfile.h"
#include "util/whole_file.h"
#include "util/wide_text.h"

namespace tarnix {
namespace {

using testing::keyExists;

const std::string kHost = "com.kovalo.slottest";

std::string defaultValue(const std::string& key) { return fromWide(testing::readRaw(key, "")); }

std::string readAll(const std::string& path) { return readFile(path, {}).value_or("<missing>"); }

class HostSlotsWin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sysGetEnv("TEMP") + "\\程序 目录-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(sysMakeDir(dir_), 0);
    program_ = dir_ + "\\tarnix-component.exe";
  }
  void TearDown() override {
    for (const auto& s : nativeHostSlots(kHost, program_)) {
      RegDeleteTreeW(HKEY_CURRENT_USER, toWide(s.registryKey).c_str());
      sysRemove(s.manifestPath);
    }
    sysRemove(dir_ + "\\other.json");
    RemoveDirectoryW(toWide(dir_).c_str());
  }
  std::string dir_, program_;
};

TEST_F(HostSlotsWin, KeysNameTheManifestsBesideTheProgram) {
  std::vector<NativeHostSlot> slots = nativeHostSlots(kHost, program_);
  ASSERT_EQ(slots.size(), 5u);
  const std::pair<const char*, const char*> want[] = {
      {"Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts\\com.kovalo.slottest"},
      {"Chromium", "Software\\Chromium\\NativeMessagingHosts\\com.kovalo.slottest"},
      {"Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.kovalo.slottest"},
      {"Brave",
       "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.kovalo.slottest"},
      {"Firefox", "Software\\Mozilla\\NativeMessagingHosts\\com.kovalo.slottest"},
  };
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].browser, want[i].first);
    EXPECT_EQ(slots[i].registryKey, want[i].second);
    EXPECT_EQ(slots[i].firefox, i == 4);
    EXPECT_EQ(slots[i].manifestPath,
              dir_ + "\\com.kovalo.slottest" + (i == 4 ? ".firefox.json" : ".json"));
  }

  for (const auto& s : slots) {
    auto r = writeNativeHostSlot(s, s.firefox ? "{\"f\":1}" : "{\"c\":1}");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, SlotChange::installed) << s.browser;
    EXPECT_EQ(defaultValue(s.registryKey), s.manifestPath);
  }
  EXPECT_EQ(readAll(slots[0].manifestPath), "{\"c\":1}");
  EXPECT_EQ(readAll(slots[4].manifestPath), "{\"f\":1}");
  EXPECT_EQ(*writeNativeHostSlot(slots[2], "{\"c\":1}"), SlotChange::unchanged);
  EXPECT_EQ(*writeNativeHostSlot(slots[2], "{\"c\":2}"), SlotChange::updated);
  // A key that names another file is pointed back at ours.
  NativeHostSlot moved = slots[1];
  moved.manifestPath = dir_ + "\\other.json";
  ASSERT_TRUE(writeNativeHostSlot(moved, "{}"));
  EXPECT_EQ(*writeNativeHostSlot(slots[1], "{\"c\":2}"), SlotChange::updated);
  EXPECT_EQ(defaultValue(slots[1].registryKey), slots[1].manifestPath);

  for (const auto& s : slots) {
    auto r = removeNativeHostSlot(s, kHost);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, SlotChange::removed) << s.browser;
    EXPECT_FALSE(keyExists(s.registryKey)) << s.browser;
  }
  sysStatus st;
  EXPECT_FALSE(sysStat(slots[0].manifestPath, &st));
  EXPECT_FALSE(sysStat(slots[4].manifestPath, &st));
  EXPECT_TRUE(sysStat(dir_ + "\\other.json", &st));  // not a file of the host's name
  EXPECT_EQ(*removeNativeHostSlot(slots[0], kHost), SlotChange::absent);
}

TEST_F(HostSlotsWin, RemovalTakesTheFileTheKeyNamesAndEmptyParents) {
  // Registered by a copy of the program elsewhere: the key names that copy's manifest.
  std::string otherDir = dir_ + "\\安装";
  ASSERT_EQ(sysMakeDir(otherDir), 0);
  NativeHostSlot installed = nativeHostSlots(kHost, otherDir + "\\tarnix-component.exe")[1];
  // A parent key that holds only our registration goes with it; one that holds more stays.
  const std::string vendor = "Software\\Chromium";
  const bool hadVendor = keyExists(vendor);
  ASSERT_TRUE(writeNativeHostSlot(installed, "{}"));

  NativeHostSlot here = nativeHostSlots(kHost, program_)[1];
  EXPECT_EQ(*removeNativeHostSlot(here, kHost), SlotChange::removed);
  sysStatus st;
  EXPECT_FALSE(sysStat(installed.manifestPath, &st));
  EXPECT_FALSE(keyExists(vendor + "\\NativeMessagingHosts")) << "an empty parent stayed";
  if (!hadVendor) {
    EXPECT_FALSE(keyExists(vendor));
  }
  EXPECT_TRUE(keyExists("Software"));
  RemoveDirectoryW(toWide(otherDir).c_str());

  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toWide(vendor + "\\Keep").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_TRUE(writeNativeHostSlot(here, "{}"));
  EXPECT_EQ(*removeNativeHostSlot(here, kHost), SlotChange::removed);
  EXPECT_TRUE(keyExists(vendor + "\\Keep"));
  RegDeleteTreeW(HKEY_CURRENT_USER, toWide(vendor + (hadVendor ? "\\Keep" : "")).c_str());
}

TEST(WaitProcessExitWin, EndedRunningAndUnknownProcesses) {
  EXPECT_FALSE(waitProcessExit(GetCurrentProcessId(), std::chrono::milliseconds(50)));
  // This program started again as the detached-start test's child: it writes a file and ends.
  std::string out = sysGetEnv("TEMP") + "\\tarnix-wait-" + std::to_string(GetCurrentProcessId());
  SetEnvironmentVariableW(L"TARN_TEST_ENV_OUT", toWide(out).c_str());
  int64_t pid = platform_detail::spawnDetached(selfExePath(), 18998);
  SetEnvironmentVariableW(L"TARN_TEST_ENV_OUT", nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitProcessExit(pid, std::chrono::seconds(30)));
  sysStatus st;
  EXPECT_TRUE(sysStat(out, &st));  // it had finished its work
  sysRemove(out);
  EXPECT_TRUE(waitProcessExit(0, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarnix
