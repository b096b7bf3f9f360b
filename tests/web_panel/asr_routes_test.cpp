// The speech-recognition model view: the folder rules, the one background job (held open by a
// loader that waits for the test), and what the status route shows without a login.

#include "core/config.hpp"
#include "core/user_data.hpp"
#include "support/temp_dir.hpp"
#include "web_panel/asr_models.hpp"
#include "web_panel/route_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace mirawen::web_panel {
namespace {

namespace fs = std::filesystem;

TEST(PanelAsrJob, AConfiguredFolderIsExpandedAndARelativeOneLiesAmongTheDefaultFolders) {
  EXPECT_EQ(_asr_model_dir({{"funasr_model_dir", "models/x"}}), core::ARTIFACTS_DIR() / "models/x");
  EXPECT_EQ(_asr_model_dir({{"funasr_model_dir", "/abs/m"}}), fs::path("/abs/m"));
  EXPECT_EQ(_asr_model_dir({{"funasr_model_dir", "~/m"}}), fs::path(std::getenv("HOME")) / "m");
  EXPECT_EQ(_asr_disk_usage("/no/such/folder"), std::make_pair(0LL, 0LL));
}

class PanelAsrJobRun : public ::testing::Test {
 protected:
  // The job gives its lock back just after writing its outcome.
  void start_when_free() {
    while (!jobs.start()) std::this_thread::yield();
  }
  // Waits for the outcome of a job other than the one that started at `previous`.
  Json wait_until_finished(const Json& previous = nullptr) {
    for (;;) {
      Json job = jobs.job_status();
      if (job["started_at"] != previous && (job["state"] == "success" || job["state"] == "failed")) return job;
      std::this_thread::yield();
    }
  }

  test::TempDir dir;
  std::string backend = "whisper";
  AsrDownloads::Loader loader;
  AsrDownloads jobs{[](std::string_view) {},
                    [this] { return Json{{"backend", backend}, {"funasr_model_dir", (dir / "models").string()}}; },
                    [this](AsrDownloads& job, const std::string& b, const Json& asr, const fs::path& d) { loader(job, b, asr, d); }};
};

TEST_F(PanelAsrJobRun, ASecondStartWhileAJobRunsIsRefusedAndDeletedFilesNeverCountNegative) {
  fs::create_directories(dir / "models");
  test::write_file(dir / "models/a.txt", "aa");
  test::write_file(dir / "models/b.txt", "bb");
  std::promise<void> loading, release;
  loader = [&](AsrDownloads& job, const std::string&, const Json&, const fs::path& d) {
    job.downloading("Whisper 正在下载或读取模型文件");
    fs::remove(d / "a.txt");
    fs::remove(d / "b.txt");
    loading.set_value();
    release.get_future().wait();
    test::write_file(d / "ggml-base.bin", "weights");
  };
  ASSERT_TRUE(jobs.start());
  loading.get_future().wait();
  EXPECT_FALSE(jobs.start());
  Json running = jobs.job_status();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["phase"], "downloading");
  EXPECT_EQ(running["initial_files"], 2);
  EXPECT_EQ(running["downloaded_files"], 0);
  EXPECT_EQ(running["downloaded_bytes"], 0);
  release.set_value();
  Json done = wait_until_finished();
  EXPECT_EQ(done["state"], "success") << done.dump();
  EXPECT_EQ(done["completed_files"], 1);
  EXPECT_GE(done["elapsed_seconds"].get<double>(), 0.0);
  // The lock is given back: the next job may start.
  loader = [](AsrDownloads&, const std::string&, const Json&, const fs::path&) {};
  start_when_free();
  wait_until_finished(done["started_at"]);
}

TEST_F(PanelAsrJobRun, OnlyRecognisedWeightsOrAKnownBackendMakeASuccess) {
  struct Case {
    std::string backend, file, state, message;
  } cases[] = {
      {"whisper", "ggml-small.bin", "success", "模型已下载并加载完成"},
      {"funasr", "sub/model.pt", "success", "模型已下载并加载完成"},
      {"whisper", "sub/x.safetensors", "success", "模型已下载并加载完成"},
      {"whisper", "base.bin", "failed", "模型加载结束，但未在模型目录发现可用权重文件"},
      {"Foo", "model.pt", "failed", "不支持的 ASR 后端: foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.file);
    fs::remove_all(dir / "models");
    backend = c.backend;
    loader = [&](AsrDownloads&, const std::string&, const Json&, const fs::path& d) {
      fs::create_directories((d / c.file).parent_path());
      test::write_file(d / c.file, "w");
    };
    Json previous = jobs.job_status()["started_at"];
    start_when_free();
    Json job = wait_until_finished(previous);
    EXPECT_EQ(job["state"], c.state);
    EXPECT_EQ(job["message"], c.message);
  }
  backend = "whisper";
  loader = [](AsrDownloads&, const std::string&, const Json&, const fs::path&) { throw std::runtime_error("boom"); };
  Json previous = jobs.job_status()["started_at"];
  start_when_free();
  EXPECT_EQ(wait_until_finished(previous)["message"], "boom");
}

using AsrRoutes = test::RouteTest;

TEST_F(AsrRoutes, StatusHidesTheFolderAndSettingsWithoutALoginAndAMissingEngineIsRefused) {
  configure([&](Json& cfg) { cfg["asr"] = {{"backend", "funasr"}, {"funasr_model_dir", (dir / "m").string()}}; });
  Json mine = get("/api/asr/status");
  EXPECT_EQ(mine["model_dir"], (dir / "m").string());
  EXPECT_EQ(mine["config"]["whisper_model"], "base");
  EXPECT_EQ(mine["enabled"], false);
  EXPECT_EQ(mine["dependencies"]["funasr"], false);

  httplib::Client stranger("127.0.0.1", panel->port());
  auto r = stranger.Get("/api/asr/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json open = Json::parse(r->body);
  EXPECT_FALSE(open.contains("model_dir"));
  EXPECT_FALSE(open.contains("config"));
  EXPECT_TRUE(open.contains("engine_loaded"));

  int status = 0;
  Json refused = send("POST", "/api/asr/download", Json::object(), &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], "本版本不含 FunASR 语音识别引擎，未开始下载模型");
  EXPECT_EQ(refused["status"]["job"]["state"], "idle");
}

TEST_F(AsrRoutes, TheEnginesAreThoseThisMachineCanRun) {
  // Debian's pocketsphinx, installed with the program's dependencies, fills the general slot for
  // English only, whatever language is set; no Paraformer engine, and nothing tells speakers apart.
  const Json english = {{"recogniser", "pocketsphinx en-us"}, {"languages", {{{"code", "en"}, {"name", "英语"}}}}};
  const Json none = {{"recogniser", ""}, {"languages", Json::array()}};
  for (const char* language : {"zh", "en"}) {
    SCOPED_TRACE(language);
    configure([&](Json& cfg) { cfg["asr"] = {{"backend", "funasr"}, {"language", language}, {"funasr_model_dir", (dir / "m").string()}}; });
    const Json status = get("/api/asr/status");
    const Json& deps = status["dependencies"];
    EXPECT_EQ(deps["whisper"], true);
    EXPECT_EQ(deps["funasr"], false);
    EXPECT_EQ(deps["speaker_separation"], false);
    EXPECT_EQ(status["engines"], (Json{{"funasr", none}, {"whisper", english}}));
    EXPECT_EQ(status["engine_loaded"], false) << "no recognition model is loaded in this process";
  }
  // A user-installed whisper.cpp (its program on PATH, the configured model in the folder) comes
  // first and recognises any language.
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin/whisper-cli", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "bin/whisper-cli", fs::perms::owner_all);
  test::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  fs::create_directories(dir / "m");
  test::write_file(dir / "m/ggml-small.bin", "weights");
  configure([&](Json& cfg) {
    cfg["asr"] = {{"backend", "whisper"}, {"language", "zh"}, {"whisper_model", "small"}, {"funasr_model_dir", (dir / "m").string()}};
  });
  const Json status = get("/api/asr/status");
  EXPECT_EQ(status["dependencies"]["whisper"], true);
  EXPECT_EQ(status["engines"]["whisper"], (Json{{"recogniser", "small"}, {"languages", Json::array()}}));
}

// A recognition language the chosen engine cannot do is refused by the save, naming the field and
// the languages the engine does; a save that leaves language and engine as stored is not held up.
TEST_F(AsrRoutes, ALanguageTheEngineCannotDoIsRefusedNamingTheOnesItDoes) {
  configure([&](Json& cfg) { cfg["asr"] = {{"backend", "whisper"}, {"language", "zh"}}; });
  struct Row {
    const char* backend;
    const char* language;
    int status;
    const char* message;  // the refusal; empty: saved
  };
  const Row rows[] = {
      {"funasr", "en", 400,
       "识别语言（asr.language）「en」FunASR（Paraformer）不能识别：它只识别 zh（中文），也可设为 auto；其他语言请改用 Whisper 引擎"},
      {"whisper", "klingon", 400,
       "识别语言（asr.language）「klingon」不是 Whisper 能识别的语言：Whisper 识别的是语言代码，如 zh（中文）、en（英语）、"
       "ja（日语）、ko（韩语）、fr（法语）、de（德语）等 100 种，或 auto（自动检测）"},
      {"whisper", "fr", 200, ""},
      {"funasr", "auto", 200, ""},
      {"funasr", "zh", 200, ""},
  };
  for (const Row& row : rows) {
    Json asr = get("/api/config")["asr"];
    asr["backend"] = row.backend;
    asr["language"] = row.language;
    int status = 0;
    const Json answer = save("/api/config", {{"asr", asr}}, &status);
    EXPECT_EQ(status, row.status) << row.backend << " " << row.language << answer;
    if (row.status == 400) {
      EXPECT_EQ(answer["message"], row.message);
    } else {
      EXPECT_EQ(core::load_config()["asr"]["language"], row.language);
    }
  }
  // Stored before this rule, the pair does not hold up a save of anything else.
  configure([&](Json& cfg) { cfg["asr"] = {{"backend", "funasr"}, {"language", "en"}}; });
  const Json shown = get("/api/config");
  int status = 0;
  save("/api/config", {{"asr", shown["asr"]}, {"video", shown["video"]}}, &status);
  EXPECT_EQ(status, 200);
}

TEST_F(AsrRoutes, ASecondDownloadWhileTheFirstRunsIsRefused) {
  // An installed whisper.cpp: its program on PATH and the configured model in the folder.
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin/whisper-cli", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "bin/whisper-cli", fs::perms::owner_all);
  test::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  fs::create_directories(dir / "m");
  test::write_file(dir / "m/ggml-base.bin", "weights");
  configure([&](Json& cfg) { cfg["asr"] = {{"backend", "whisper"}, {"funasr_model_dir", (dir / "m").string()}}; });
  // A pipe in place of the runtime log holds the job at its first log line until the test reads.
  const fs::path log = data / "web_bot_runtime.log";
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

  int status = 0;
  EXPECT_EQ(send("POST", "/api/asr/download", Json::object(), &status)["ok"], true);
  EXPECT_EQ(status, 200);
  Json refused = send("POST", "/api/asr/download", Json::object(), &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["message"], "已有 ASR 下载或加载任务正在运行");
  EXPECT_EQ(refused["status"]["job"]["state"], "running");

  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::remove(log);  // later lines go to a plain file again
  Json job;
  do {
    std::this_thread::yield();
    job = get("/api/asr/status")["job"];
  } while (job["state"] == "running");
  ::close(reader);
  EXPECT_EQ(job["state"], "success") << job.dump();
}

}  // namespace
}  // namespace mirawen::web_panel
