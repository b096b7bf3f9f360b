// Entry of every test executable: each test process gets its own user-data root, so no test
// ever resolves the default per-user folder or the development layout.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <curl/curl.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  std::filesystem::path made;
  if (const char* v = std::getenv("BILI_USER_DATA_DIR"); !v || !*v) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirawen-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    made = tmpl;
    setenv("BILI_USER_DATA_DIR", tmpl.c_str(), 1);
  }
  // Keep HOME-relative defaults (backup folder, XDG folders) out of the real home folder too.
  if (!made.empty()) {
    std::filesystem::create_directories(made / "home");
    setenv("HOME", (made / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("BILI_BACKUP_DIR");
  }
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return rc;
}
