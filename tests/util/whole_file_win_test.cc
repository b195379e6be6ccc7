// Whole files on Windows (run under Wine in the test suite): errors name the file as the
// system shows it, whatever separators the engine's path used.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "util/fs_path.h"
#include "util/sysfile.h"
#include "util/whole_file.h"

namespace tarnix {
namespace {

TEST(WholeFileWin, ErrorsNameTheFileInTheSystemsForm) {
  const std::string dir =
      sysForwardSlashes(sysGetEnv("TEMP")) + "/whole-file-" + std::to_string(sysProcessId());
  ASSERT_EQ(sysMakeDir(dir), 0);
  const std::string shown = sysNativePath(dir);

  auto r = readFile(dir + "/missing.json", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("open " + shown + "\\missing.json:")) << r.error().msg;

  for (TempFile temp : {TempFile::kTruncate, TempFile::kFresh}) {
    auto w = writeFileAtomic(dir + "/no/such.json", "{}", {.temp = temp});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().msg.starts_with("open " + shown + "\\no\\such.json.tmp:"))
        << w.error().msg;
  }
  std::filesystem::remove_all(fsPath(dir));
}

}  // namespace
}  // namespace tarnix
