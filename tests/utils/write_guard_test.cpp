#include "utils/write_guard.hpp"

#include "utils/storage.hpp"

#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

// The watch hears once, of the first write that met a folder taking no more writes, whichever
// writer met it; of no other failure; and nothing while no watch lives.
TEST(StorageWatchTest, HearsOnceOfTheFirstWriteTheFolderCannotTake) {
  test::TempDir dir;
  std::vector<std::pair<fs::path, int>> told;
  {
    StorageWatch watch([&](const fs::path& file, int error) { told.emplace_back(file, error); });
    {
      test::FullDisk broken("a.json", EIO);
      EXPECT_THROW(atomic_write_file(dir / "a.json", "{}"), fs::filesystem_error);
    }
    EXPECT_TRUE(told.empty()) << "an input/output error says nothing of the folder";
    {
      test::FullDisk quota("b.log", EDQUOT);
      EXPECT_THROW(append_to_file(dir / "b.log", "一行\n"), fs::filesystem_error);
      EXPECT_THROW(atomic_write_file(dir / "b.log", "x"), fs::filesystem_error);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, dir / "b.log");
    EXPECT_EQ(told[0].second, EDQUOT);
  }
  {
    test::FullDisk full("c.json");
    EXPECT_THROW(atomic_write_file(dir / "c.json", "{}"), fs::filesystem_error);
  }
  EXPECT_EQ(told.size(), 1u);
  // Nothing the failed writes began is left.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TemporaryFileTest, TheWritersOwnNamesAreKnownAndNoOthers) {
  const fs::path made = temporary_file_for(fs::path("/data") / "config.json");
  EXPECT_EQ(made.parent_path(), fs::path("/data"));
  EXPECT_EQ(temporary_file_writer(made.filename().string()), ::getpid());
  struct Row {
    const char* name;
    std::optional<pid_t> writer;
  };
  const Row rows[] = {
      {".config.json.tmp-4242-0123456789ab", 4242},
      {".a.tmp-b.tmp-7-abcdefabcdef", 7},
      {"config.json.tmp-4242-0123456789ab", std::nullopt},   // no leading dot
      {".config.json.tmp-4242-0123456789AB", std::nullopt},  // upper-case digits
      {".config.json.tmp-4242-0123456789a", std::nullopt},   // eleven digits
      {".config.json.tmp-4242-0123456789abc", std::nullopt},
      {".config.json.tmp-x-0123456789ab", std::nullopt},
      {".config.json.tmp--0123456789ab", std::nullopt},
      {".config.json.tmp-0-0123456789ab", std::nullopt},
      {"..tmp-4242-0123456789ab", std::nullopt},  // no name before the mark
      {".config.json.bak", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(temporary_file_writer(r.name), r.writer) << r.name;
}

}  // namespace
}  // namespace mirawen::utils
