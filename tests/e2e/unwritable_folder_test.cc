// A download folder the engine cannot write, end to end: the program runs as an ordinary user
// (as root it could write a folder without write permission), and a folder without write
// permission or on a read-only mount is refused at admission with a reason, or, when the
// permission goes away during the run, ends the task with the reason and without a relink.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api_calls.h"
#include "support/bind_mount.h"
#include "support/engine_process.h"
#include "support/fake_service.h"
#include "support/fault_server.h"
#include "support/reply_gate.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::apiGet;
using testing::apiPost;
using testing::BindMount;
using testing::EngineProcess;
using testing::FakeService;
using testing::FaultReply;
using testing::FaultResource;
using testing::FaultServer;
using testing::followTask;
using testing::randomBytes;
using testing::ReplyGate;

constexpr const char* kNoPermission = "没有写入权限（Permission denied）";
constexpr const char* kReadOnly = "文件系统为只读（Read-only file system）";

class UnwritableFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user \"nobody\" to run the program as";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    if (!engine.runAs(uid_, gid_))
      GTEST_SKIP() << "cannot hand the sandbox to \"nobody\" (not root?)";
  }

  // A folder of the download root that belongs to the program's user, with `mode`.
  std::string ownFolder(const std::string& name, mode_t mode = 0755) {
    std::string path = engine.downloadRoot() + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  FaultServer files;
  EngineProcess engine{testing::EnvOverrides{{"TARN_ALLOW_LOCAL_TEST", "1"}}};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Refused before any task exists, in the API's words and with the system's reason: a folder
// without write permission, one still to be made inside it, a read-only mount; through the
// ticket route too.
TEST_F(UnwritableFolder, AdmissionRefusesWithTheReason) {
  files.set("/f.bin", FaultResource(randomBytes(64 << 10, 1)));
  ownFolder("locked", 0555);
  BindMount ro(ownFolder("ro"));
  if (!ro.mounted() || !ro.makeReadOnly())
    GTEST_SKIP() << "cannot bind-mount a folder read-only here: " << ro.why();
  FakeService svc;
  svc.script("/api/client/ticket/exchange",
             {{200, json{{"ok", true}, {"primaryUrl", files.url("/f.bin")}}.dump()}});
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());

  const std::string root = engine.downloadRoot();
  struct Case {
    const char* route;
    const char* subdir;
    const char* reason;
  } cases[] = {
      {"/download", "locked", kNoPermission},
      {"/download", "locked/new", kNoPermission},
      {"/download", "ro", kReadOnly},
      {"/download/ticket", "locked", kNoPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " into " + c.subdir);
    json body = {{"url", files.url("/f.bin")}, {"subdir", c.subdir}, {"fileName", "f.bin"}};
    if (std::string(c.route) == "/download/ticket")
      body = {{"ticket", "T"}, {"apiBase", svc.base()}, {"subdir", c.subdir}};
    int status = 0;
    json r = apiPost(engine.port(), c.route, body, &status);
    EXPECT_EQ(status, 507) << r;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "dest_not_writable");
    EXPECT_EQ(r["message"], "无法写入下载目录 " + root + "/" + c.subdir + ": " + c.reason);
  }
  EXPECT_EQ(apiGet(engine.port(), "/downloads")["tasks"], json::array());
  EXPECT_FALSE(fs::exists(root + "/locked/new"));
  EXPECT_TRUE(fs::is_empty(root + "/locked"));
  EXPECT_TRUE(fs::is_empty(root + "/ro"));
}

// The permission goes away while the file is being fetched: the bytes arrive, the file cannot
// get its name, and the task ends with the save wording and the system's reason, offering no
// relink (a new link cannot make the folder writable). Segmented and single stream.
TEST_F(UnwritableFolder, PermissionTakenAwayDuringTheRun) {
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitHealthy());
  const std::string data = randomBytes(256 << 10, 2);
  const FaultReply stream = FaultReply().ignoreRange().noAcceptRanges().unknownSize();
  struct Case {
    const char* name;
    bool singleStream;
  } cases[] = {{"segmented", false}, {"single", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyGate gate;  // opens when the case ends, however it ends
    // The size probe is answered at once; the transfer waits until the folder is locked.
    FaultReply first = c.singleStream ? stream : FaultReply();
    FaultReply held = first;
    held.onHead(gate.hook());
    const std::string path = std::string("/") + c.name + ".bin";
    files.set(path, FaultResource(data).then(first).then(held));
    const std::string folder = ownFolder(c.name);

    int status = 0;
    json r = apiPost(engine.port(), "/download", {{"url", files.url(path)}, {"subdir", c.name}},
                     &status);
    ASSERT_EQ(status, 200) << r;
    const std::string id = r["id"];
    ASSERT_TRUE(gate.waitArrived(1));
    // The part file is open by now; writing into it still works, naming the file does not.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    gate.open();

    json t = followTask(engine.port(), id);
    EXPECT_EQ(t["state"], "error");
    EXPECT_EQ(t["error"], std::string("保存最终文件失败: ") + kNoPermission);
    EXPECT_EQ(t["canRelink"], false);
    EXPECT_EQ(t["expired"], false);
  }
}

}  // namespace
}  // namespace tarnix
