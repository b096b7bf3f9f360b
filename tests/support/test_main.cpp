// Entry of every test executable. Whatever the environment says, every test runs in folders of its
// own: the user-data root, HOME, the XDG folders, the backup folder and the temporary folder lie in
// one temporary root that is emptied before each test, and what the process took from the previous
// test's files and sites (the layout, the configuration, the frozen settings, the signing key) is
// taken afresh at the next use, as in a new process. So tests pass in any order, many to a process, and none can reach the real
// home or user-data folder.

#include "api/throttle.hpp"
#include "cli/settings_state.hpp"
#include "core/test_seams.hpp"
#include "services/_services_ai.hpp"
#include "support/child_role.hpp"
#include "support/test_root.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <curl/curl.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRAWEN_THREAD_SANITIZER 1
#endif
#endif

namespace {
namespace fs = std::filesystem;
using mirawen::test::test_root;

// Environment variable -> folder below the test root.
constexpr std::pair<const char*, const char*> kFolders[] = {
    {"BILI_USER_DATA_DIR", "user-data"}, {"HOME", "home"},
    {"XDG_DATA_HOME", "xdg/data"},       {"XDG_CONFIG_HOME", "xdg/config"},
    {"XDG_CACHE_HOME", "xdg/cache"},     {"XDG_STATE_HOME", "xdg/state"},
    {"XDG_RUNTIME_DIR", "xdg/runtime"},  {"BILI_BACKUP_DIR", "backup"},
    {"TMPDIR", "tmp"},
};

void fresh_folders() {
  for (const auto& entry : fs::directory_iterator(test_root())) mirawen::test::remove_test_tree(entry.path());
  if (!fs::is_empty(test_root())) ADD_FAILURE() << "the previous test's files could not be removed from " << test_root();
  for (const auto& [variable, folder] : kFolders) {
    const fs::path dir = test_root() / folder;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv(variable, dir.c_str(), 1);
  }
}

class FreshFoldersPerTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    fresh_folders();
    mirawen::core::reload_config_for_tests();
    mirawen::core::reset_settings_for_tests();
    mirawen::cli::reload_console_settings_for_tests();
    // The signing key comes from the site of the test before, which a new fake does not share.
    mirawen::vidkit::recalculate_wbi();
    // Nor does a new fake go on with the rate limit the site of the test before set.
    mirawen::api::detail::reset_throttle_for_tests();
    // Nor with the model service's rate-limit cooldown that the model of the test before set.
    mirawen::services::detail::reset_cooldown_for_tests();
  }
};

// cpp-httplib, which is not built with ThreadSanitizer, fills a table of its own when it parses its
// first request, in whichever of a server's threads takes it; the server's other threads read the
// table after a check that ThreadSanitizer cannot see. A request parsed first by a server whose
// threads are all joined before anything else runs orders that fill before every later thread.
void parse_one_request_first() {
#ifdef MIRAWEN_THREAD_SANITIZER
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)httplib::Client("127.0.0.1", port).Get("/");
  server.stop();
  thread.join();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  parse_one_request_first();
  testing::InitGoogleTest(&argc, argv);
  if (auto root = mirawen::test::child_role_test_root()) {
    // A second process of a running test works in that test's folders; the role ends the program
    // before any test would start.
    mirawen::test::set_test_root(*root);
    return RUN_ALL_TESTS();
  }
  std::string tmpl = (fs::temp_directory_path() / "mirawen-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 3;
  mirawen::test::set_test_root(tmpl);
  fresh_folders();
  testing::UnitTest::GetInstance()->listeners().Append(new FreshFoldersPerTest);
  int rc = RUN_ALL_TESTS();
  for (const auto& entry : fs::directory_iterator(test_root())) mirawen::test::remove_test_tree(entry.path());
  std::error_code ec;
  fs::remove(test_root(), ec);
  return rc;
}
