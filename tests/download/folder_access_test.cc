// A destination folder on a read-only mount: refused at admission with the reason, and, when it
// turns read-only while its task waits for a slot, the run ends with the creation wording and
// the reason and offers no relink. The tests run as root, which mode bits do not stop; a folder
// without write permission is tested end to end with the program run as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "download/manager_fixture.h"
#include "support/bind_mount.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::BindMount;

constexpr const char* kReadOnly = "文件系统为只读（Read-only file system）";

using FolderAccess = ManagerTest;

// Refused before a task exists, the folder named and the reason given; nothing is created,
// not even a folder still to be made on the mount.
TEST_F(FolderAccess, AdmissionRefusesAReadOnlyFolder) {
  BindMount ro(dir.file("ro"));
  if (!ro.mounted() || !ro.makeReadOnly())
    GTEST_SKIP() << "cannot bind-mount a folder read-only here: " << ro.why();
  srv.set("/f", FaultResource(randomBytes(64 << 10, 1)));
  manager();
  for (const char* sub : {"ro", "ro/sub"}) {
    SCOPED_TRACE(sub);
    auto r = mgr().Start(srv.url("/f"), dir.file(std::string(sub) + "/f.bin"), "", 0, lines.sink());
    ASSERT_FALSE(r) << "admitted";
    ASSERT_TRUE(r.error().folder) << r.error().msg;
    EXPECT_FALSE(r.error().disk);
    EXPECT_EQ(r.error().folder->msg, "无法写入下载目录 " + dir.file(sub) + ": " + kReadOnly);
  }
  EXPECT_TRUE(mgr().List().empty());
  EXPECT_TRUE(fs::is_empty(dir.file("ro")));
}

// The check asks the file system, not the mode bits: root writes a folder of mode 0555, so it
// is admitted and finished there, and the check leaves nothing behind.
TEST_F(FolderAccess, WritableFolderIsAdmittedAndLeftClean) {
  std::string data = randomBytes(64 << 10, 2);
  srv.set("/f", FaultResource(data));
  fs::create_directories(dir.file("r-x"));
  ASSERT_EQ(::chmod(dir.file("r-x").c_str(), 0555), 0);
  manager();
  auto t = start("/f", "r-x/f.bin");
  ASSERT_TRUE(t);
  TaskSnapshot s = waitEnd(t);
  EXPECT_EQ(s.state, "done") << s.error;
  expectFile("r-x/f.bin", data);
  ASSERT_TRUE(noStateFile("r-x/f.bin"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.file("r-x")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.bin"});
}

// The folder turns read-only after admission, while the task waits for the only slot: its run
// cannot create its file and ends with the creation wording and the reason, not the internal
// step in the system's words, and without a relink to offer. Segmented and single stream.
TEST_F(FolderAccess, FolderTurnedReadOnlyEndsTheRunWithTheReason) {
  ScopedEnv one("TARN_MAX_ACTIVE", "1");
  std::string data = randomBytes(256 << 10, 3);
  const FaultReply stream = FaultReply().ignoreRange().noAcceptRanges().unknownSize();
  struct Case {
    const char* name;
    bool singleStream;
  } cases[] = {{"segmented", false}, {"single", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindMount folder(dir.file(c.name));
    if (!folder.mounted()) GTEST_SKIP() << "cannot bind-mount a folder here: " << folder.why();
    // Holds the slot: the size probe is answered, the transfer sends nothing until cancelled.
    srv.set("/hold", FaultResource(data).then(FaultReply()).then(FaultReply().stallAt(0)));
    const std::string path = std::string("/") + c.name;
    srv.set(path, c.singleStream ? FaultResource(data).then(stream) : FaultResource(data));
    manager();
    auto hold = start("/hold", std::string(c.name) + "-hold.bin");
    ASSERT_TRUE(hold);
    ASSERT_TRUE(waitFor([&] { return hold->Snapshot().state == "running"; }));
    auto t = start(path, std::string(c.name) + "/f.bin");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Snapshot().state, "queued");
    if (!folder.makeReadOnly())
      GTEST_SKIP() << "cannot make a bind mount read-only here: " << folder.why();
    ASSERT_TRUE(mgr().Cancel(hold->ID()));

    TaskSnapshot s = waitEnd(t);
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error, std::string("无法创建落盘文件: ") + kReadOnly);
    EXPECT_FALSE(s.canRelink);
    EXPECT_FALSE(s.expired);
    EXPECT_TRUE(fs::is_empty(dir.file(c.name)));
    mgr_.reset();  // before the mount goes
  }
}

}  // namespace
}  // namespace tarnix
