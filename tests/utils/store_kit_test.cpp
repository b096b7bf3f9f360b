/*
 * Exercises a JSON document that threads and processes share through one file, then the time,
 * random, rounding and JSON text helpers. The document tests change a store through update() and
 * compare what read() shows with what the file holds. A rival writer is either a raw flock on the
 * hidden lock file beside the store or a child role, a function registered by name and run in a
 * spawned process. Where the order of two sides matters, a test first waits for proof that the
 * other side has arrived: a waiting entry in /proc/locks or a byte on a pipe.
 */
#include "utils/store_kit.hpp"

#include "utils/storage.hpp"

#include "support/child_role.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mirawen::utils {
namespace {

namespace fs = std::filesystem;

// Appends `item` to the document's `items` list.
bool append_item(SharedDocument& doc, const Json& item) {
  return doc.update([&](Json& d) {
    // A store without a file reads as null, so the first change has to turn the document into an
    // object.
    if (!d.is_object()) d = Json::object();
    // For a missing key, operator[] inserts null and push_back turns that null into an array, so
    // the first item needs no case of its own.
    d["items"].push_back(item);
    return true;
  });
}

// Goes to the disk and past the shared document, so a check cannot be satisfied by a copy in
// memory. Text that is not whole JSON throws and fails the test.
Json file_json(const fs::path& p) { return Json::parse(test::read_file(p)); }

// Finds set-aside copies by prefix, here "store.json.corrupt-" in the store's own directory.
// Directory order is unspecified, so an index into the result means something only when there is a
// single copy.
std::vector<fs::path> corrupt_copies(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    if (e.path().filename().string().starts_with(p.filename().string() + ".corrupt-")) out.push_back(e.path());
  return out;
}

TEST(SharedDocumentTest, OneProcessHasOneDocumentPerFileAndEveryChangeReachesTheFile) {
  test::TempDir dir;
  auto a = SharedDocument::open(dir / "store.json");
  // The same file spelled with an extra "." must lead to the same object, which the pointer
  // comparison below proves.
  auto b = SharedDocument::open(dir.path() / "." / "store.json");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(a->read().is_null());  // no file yet

  ASSERT_TRUE(append_item(*a, "from a"));
  ASSERT_TRUE(append_item(*b, "from b"));
  EXPECT_EQ(file_json(dir / "store.json")["items"], Json::array({"from a", "from b"}));
  EXPECT_EQ(b->read()["items"].size(), 2u);
  // Indent 2, non-ASCII kept, member order kept.
  ASSERT_TRUE(a->update([](Json& d) {
    d["名字"] = "小明";
    // Added last, although "a" sorts before "items": sorted output would put it first and fail the
    // exact text below.
    d["a"] = 1;
    return true;
  }));
  EXPECT_EQ(test::read_file(dir / "store.json"),
            "{\n  \"items\": [\n    \"from a\",\n    \"from b\"\n  ],\n  \"名字\": \"小明\",\n  \"a\": 1\n}");
  // A store whose files end with a line break asks for it; the document is the one written.
  ASSERT_TRUE(a->update(
      [](Json& d) {
        d["a"] = 2;
        return true;
      },
      SharedDocument::Ending::kLineFeed));
  // Overwriting "a" keeps it the last member, so the text must end with its new value, the closing
  // brace and the line break.
  EXPECT_TRUE(test::read_file(dir / "store.json").ends_with("\"a\": 2\n}\n")) << test::read_file(dir / "store.json");
  EXPECT_EQ(b->read()["a"], 2);
}

TEST(SharedDocumentTest, ChangesSavedOutsideAreReloadedBeforeTheNextChange) {
  test::TempDir dir;
  auto doc = SharedDocument::open(dir / "store.json");
  ASSERT_TRUE(append_item(*doc, 1));
  // Another process replaces the file with one of the same size at once.
  std::string text = test::read_file(dir / "store.json");
  // The only '1' in the text is the item itself. Swapping one digit keeps the length, so the
  // file's size cannot give the change away.
  text[text.find('1')] = '2';
  atomic_write_file(dir / "store.json", text);
  ASSERT_TRUE(append_item(*doc, 3));
  // A change built on the stale copy in memory would give [1, 3].
  EXPECT_EQ(file_json(dir / "store.json")["items"], Json::array({2, 3}));
  fs::remove(dir / "store.json");
  // A file that has vanished is a change too: the document goes back to null and does not keep
  // showing the items loaded earlier.
  EXPECT_TRUE(doc->read().is_null());
}

TEST(SharedDocumentTest, ChangeThatAnswersNoOrThrowsWritesNothing) {
  test::TempDir dir;
  auto doc = SharedDocument::open(dir / "store.json");
  ASSERT_TRUE(append_item(*doc, 1));
  std::string before = test::read_file(dir / "store.json");
  // Answering false means "nothing to save", not failure, so update() still returns true.
  EXPECT_TRUE(doc->update([](Json& d) {
    d["items"].push_back(2);
    return false;
  }));
  EXPECT_THROW((void)doc->update([](Json& d) -> bool {
    d["items"].push_back(3);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(test::read_file(dir / "store.json"), before);
  // The items 2 and 3 were pushed into the draft before the change was given up; neither may stay
  // visible in memory.
  EXPECT_EQ(doc->read()["items"], Json::array({1}));
}

TEST(SharedDocumentTest, AFileThatDoesNotParseIsQuarantinedNotReplaced) {
  test::TempDir dir;
  test::write_file(dir / "store.json", "{\"items\": [1, ");
  auto doc = SharedDocument::open(dir / "store.json");
  // The read itself sets the broken file aside, before any change is made.
  EXPECT_TRUE(doc->read().is_null());
  auto copies = corrupt_copies(dir / "store.json");
  // Stops the test here if there is no copy, because copies[0] is used next.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_file(copies[0]), "{\"items\": [1, ");
  ASSERT_TRUE(append_item(*doc, "new"));
  EXPECT_EQ(file_json(dir / "store.json")["items"], Json::array({"new"}));
  EXPECT_EQ(test::read_file(copies[0]), "{\"items\": [1, ");

  // The same when the bad text arrives while the document is already loaded.
  test::write_file(dir / "store.json", "not json");
  ASSERT_TRUE(append_item(*doc, "again"));
  EXPECT_EQ(file_json(dir / "store.json")["items"], Json::array({"again"}));
  // The second copy needs a name of its own; reusing the first name would destroy the text saved
  // earlier and leave one copy.
  EXPECT_EQ(corrupt_copies(dir / "store.json").size(), 2u);
}

// Whether some process waits for an flock on the file with inode `ino` (a "->" line of /proc/locks).
bool lock_waited_for(ino_t ino) {
  // The inode is the last part of the major:minor:inode field. With the colon and the space around
  // it, 12 matches ":12 " but not ":112 " or ":120 ".
  const std::string inode = ":" + std::to_string(ino) + " ";
  std::istringstream lines(test::read_file("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST(SharedDocumentTest, AReaderSetsAFileAsideOnlyUnderTheWritersLock) {
  test::TempDir dir;
  const fs::path store = dir / "store.json";
  test::write_file(store, "{\"items\": [1, ");
  auto doc = SharedDocument::open(store);
  // A writer of another process holds the lock (an flock of its own open file) while it replaces
  // the half-written file with a whole one.
  const fs::path lock_file = dir / ".store.json.lock";
  // An flock belongs to the open file, not to the process, so a separate open() here conflicts
  // with the document's own lock just as another process would.
  const int writer = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // A value read() cannot return here, so a reader that never stored its result fails the
  // comparison.
  Json seen = "not read";
  std::thread reader([&] { seen = doc->read(); });
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  // Polls for up to 500 x 10 ms, 5 seconds, and stops as soon as the reader is queued on the lock.
  // Replacing the file earlier could let the reader meet only the whole file, and the case under
  // test would not occur.
  for (int i = 0; i < 500 && !lock_waited_for(st.st_ino); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Done while the lock is still held: once the reader gets the lock it must look at the file
  // again and find it whole, instead of setting aside what it judged broken before.
  atomic_write_file(store, R"({"items": [1, 2]})");
  ::flock(writer, LOCK_UN);
  ::close(writer);
  // The join orders the thread's write to `seen` before the checks that read it.
  reader.join();
  EXPECT_EQ(seen, Json({{"items", {1, 2}}}));
  EXPECT_TRUE(corrupt_copies(store).empty());
  EXPECT_EQ(file_json(store)["items"].size(), 2u);
}

// A removal takes the writers' lock: a save that another process is making is not written back
// over it afterwards.
TEST(SharedDocumentTest, ARemovalWaitsForAWriterOfAnotherProcess) {
  test::TempDir dir;
  const fs::path store = dir / "store.json";
  auto doc = SharedDocument::open(store);
  ASSERT_TRUE(append_item(*doc, 1));
  const fs::path lock_file = dir / ".store.json.lock";
  const int writer = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Starts as a failure, so only a remove() that really ran can turn it into a success.
  Outcome removed = Outcome::failed("not run");
  std::thread remover([&] { removed = doc->remove(); });
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  for (int i = 0; i < 500 && !lock_waited_for(st.st_ino); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The rival's save lands while the remover is queued. A removal that did not wait would delete
  // the old file first, and this write would bring the store back.
  atomic_write_file(store, R"({"items": [1, 2]})");
  ::flock(writer, LOCK_UN);
  ::close(writer);
  remover.join();
  EXPECT_TRUE(removed.ok) << removed.message;
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(doc->read().is_null());
  EXPECT_TRUE(doc->remove().ok) << "a missing file counts as removed";

  // A directory with contents in the store's place cannot be removed as a file, which forces the
  // error path; the contents must survive it.
  fs::create_directories(store / "inside");
  const Outcome refused = doc->remove();
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_TRUE(fs::is_directory(store / "inside"));
}

TEST(SharedDocumentTest, AFileThatCannotBeReadIsLeftAlone) {
  test::TempDir dir;
  fs::create_directories(dir / "store.json" / "inside");  // exists, but reading it fails
  auto doc = SharedDocument::open(dir / "store.json");
  // With the stored content unknown, the change is refused; saving a fresh document could
  // overwrite data that is merely unreadable.
  EXPECT_FALSE(append_item(*doc, 1));
  EXPECT_TRUE(fs::is_directory(dir / "store.json" / "inside"));
  // Failing to read is not the same as failing to parse, so nothing is set aside.
  EXPECT_TRUE(corrupt_copies(dir / "store.json").empty());
}

TEST(SharedDocumentTest, AFailedWriteIsReportedAndLeavesTheDocumentAsStored) {
  test::TempDir dir;
  auto doc = SharedDocument::open(dir / "store.json");
  ASSERT_TRUE(append_item(*doc, 1));
  const std::string before = test::read_file(dir / "store.json");
  bool written = true;
  std::string out;
  {
    // Holds only for this block, so the last save of the test can write to the directory again.
    test::ReadOnlyDir frozen(dir.path());
    testing::internal::CaptureStdout();
    written = append_item(*doc, 2);
    out = testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(written);
  EXPECT_NE(out.find("[WARN] 保存 JSON 文件失败: " + (dir / "store.json").string()), std::string::npos) << out;
  EXPECT_EQ(test::read_file(dir / "store.json"), before);
  // Reads show what is stored, and the next save does not carry the failed change out.
  EXPECT_EQ(doc->read()["items"], Json::array({1}));
  doc->view([](const Json& d) { EXPECT_EQ(d["items"], Json::array({1})); });
  ASSERT_TRUE(append_item(*doc, 3));
  // The 2 from the failed save must not ride along with the 3.
  EXPECT_EQ(file_json(dir / "store.json")["items"], Json::array({1, 3}));
}

// ---- other processes ----------------------------------------------------------------------------

// Appends "<tag>-<i>" `count` times: "<path>|<tag>|<count>".
int append_role(const std::string& arg) {
  auto parts = std::vector<std::string>();
  std::size_t start = 0;
  // Each '|' closes one part and the rest after the last one is added below: "/d/store.json|p1|40"
  // gives the path, "p1" and "40". A path containing '|' would be cut in the wrong place.
  for (std::size_t pos; (pos = arg.find('|', start)) != std::string::npos; start = pos + 1) parts.push_back(arg.substr(start, pos - start));
  parts.push_back(arg.substr(start));
  auto doc = SharedDocument::open(parts[0]);
  for (int i = 0; i < std::stoi(parts[2]); ++i) {
    // Any result but 0 fails the parent's check of the exit status.
    if (!append_item(*doc, parts[1] + "-" + std::to_string(i))) return 2;
  }
  return 0;
}
// The initialiser runs before main(), so the name is already registered when a spawned process
// looks for its role. The constant itself is not read.
const bool kAppendRole = test::register_child_role("kit-append", append_role);

// Starts a change, says so on the inherited descriptor and waits inside it to be killed:
// "<path>|<fd>".
int stuck_writer_role(const std::string& arg) {
  auto bar = arg.find('|');
  auto doc = SharedDocument::open(arg.substr(0, bar));
  int fd = std::stoi(arg.substr(bar + 1));
  (void)doc->update([&](Json& d) {  // never returns: the role is killed while it writes
    d["items"].push_back("never saved");
    char c = '1';
    // Sent from inside the change, so when the byte arrives the parent knows that the lock is held
    // and the draft already altered.
    if (::write(fd, &c, 1) != 1) std::_Exit(3);
    // pause() returns after a handled signal, hence the loop; only being killed ends it.
    for (;;) ::pause();
    return true;
  });
  return 0;
}
const bool kStuckRole = test::register_child_role("kit-stuck-writer", stuck_writer_role);

// Gives the exit status, or -1 when waiting fails or a signal ended the child, so comparing with 0
// also catches a crash.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedDocumentTest, WritersInOtherProcessesAndThreadsLoseNoChange) {
  test::TempDir dir;
  fs::path file = dir / "store.json";
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (const char* tag : {"p1", "p2"}) children.push_back(test::spawn_child_role("kit-append", file.string() + "|" + tag + "|" + std::to_string(kEach)));
  auto doc = SharedDocument::open(file);
  std::vector<std::thread> threads;
  for (const char* tag : {"t1", "t2"}) {
    // `tag` is copied because the loop variable changes while the thread runs; the rest outlives
    // the threads, which are joined below.
    threads.emplace_back([&, tag] {
      // The result is not checked here: an append that failed shows up as a missing item in the
      // counts below.
      for (int i = 0; i < kEach; ++i) append_item(*doc, std::string(tag) + "-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);

  Json items = file_json(file)["items"];
  // Two processes and two threads with 40 items each make 160.
  ASSERT_EQ(items.size(), 4u * kEach);
  for (const char* tag : {"p1", "p2", "t1", "t2"}) {
    int next = 0;  // each writer's items appear once and in its own order
    for (const auto& it : items)
      if (it.get<std::string>().starts_with(std::string(tag) + "-")) EXPECT_EQ(it, std::string(tag) + "-" + std::to_string(next++));
    // The loop compares only items that are present, so a missing tail shows only in this count.
    EXPECT_EQ(next, kEach) << tag;
  }
}

TEST(SharedDocumentTest, AWriterKilledMidChangeLeavesTheLastWholeFileAndBlocksNobody) {
  test::TempDir dir;
  fs::path file = dir / "store.json";
  auto doc = SharedDocument::open(file);
  ASSERT_TRUE(append_item(*doc, "kept"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The child gets the write end by its number, so that descriptor has to stay open across the
  // spawn, while the read end is marked close-on-exec.
  pid_t pid = test::spawn_child_role("kit-stuck-writer", file.string() + "|" + std::to_string(fds[1]));
  ::close(fds[1]);
  char c = 0;
  // The parent's write end is already closed, so a child that dies early produces end of file:
  // read() returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);  // the child holds the file lock now
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // The kernel drops an flock when the last descriptor of its open file closes, so the dead
  // writer's lock is gone without any clean-up of its own.
  ASSERT_TRUE(append_item(*doc, "after"));
  EXPECT_EQ(file_json(file)["items"], Json::array({"kept", "after"}));
}

// ---- time, numbers, text --------------------------------------------------------------------------

class ScopedTz {
 public:
  // env_ is initialised before this body runs, so tzset() reads the new TZ. Without the call,
  // local time conversions may go on using the zone loaded earlier.
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

TEST(StoreKitTimeTest, LocalIsoTexts) {
  using namespace std::chrono;
  // 2025-03-01 06:05:09 UTC
  TimePoint base = sys_days{year{2025} / 3 / 1} + hours{6} + minutes{5} + seconds{9};
  struct Row {
    const char* name;
    // POSIX zone texts count westward: "CST-8" lies 8 hours east of UTC, turning 06:05:09 into
    // 14:05:09, and "XST+3:30" lies west, giving 02:35:09.
    const char* tz;
    TimePoint t;
    // Finer parts are cut off, not rounded: 9.999999 s stays 09 in seconds, and 59 s stays 14:05
    // in minutes.
    IsoPrecision precision;
    bool offset;
    const char* want;
  } rows[] = {
      {"micro", "CST-8", base + microseconds{120000}, IsoPrecision::kMicroseconds, false, "2025-03-01T14:05:09.120000"},
      {"zero micro dropped", "CST-8", base, IsoPrecision::kMicroseconds, false, "2025-03-01T14:05:09"},
      {"seconds", "CST-8", base + microseconds{999999}, IsoPrecision::kSeconds, false, "2025-03-01T14:05:09"},
      {"minutes", "CST-8", base + seconds{50}, IsoPrecision::kMinutes, false, "2025-03-01T14:05"},
      {"east offset", "CST-8", base, IsoPrecision::kSeconds, true, "2025-03-01T14:05:09+08:00"},
      {"west half-hour offset", "XST+3:30", base + microseconds{5}, IsoPrecision::kMicroseconds, true, "2025-03-01T02:35:09.000005-03:30"},
      {"utc", "UTC0", base, IsoPrecision::kSeconds, true, "2025-03-01T06:05:09+00:00"},
  };
  for (const auto& row : rows) {
    ScopedTz tz(row.tz);
    EXPECT_EQ(local_iso(row.t, row.precision, row.offset), row.want) << row.name;
  }
}

TEST(StoreKitTimeTest, TestsFixNowAndTheRandomDraws) {
  using namespace std::chrono;
  ScopedTz tz("CST-8");
  // 15:59 UTC is 23:59 in the zone set above, still the same day.
  TimePoint fixed = sys_days{year{2024} / 12 / 31} + hours{15} + minutes{59} + microseconds{7};
  detail::set_now_for_tests([&] { return fixed; });
  EXPECT_EQ(now(), fixed);
  EXPECT_EQ(now_iso(), "2024-12-31T23:59:00.000007");
  // An empty function brings the real clock back; otherwise later tests in this process would
  // still see the fixed time.
  detail::set_now_for_tests(nullptr);
  EXPECT_NE(now(), fixed);

  auto draws = [] {
    std::vector<double> v;
    // The whole part comes from one generator function and the fraction from the other, so a
    // difference in either one shows in the sum.
    for (int i = 0; i < 5; ++i) v.push_back(static_cast<double>(random_index(13)) + random_uniform(0.0, 1.0));
    return v;
  };
  detail::seed_random_for_tests(42);
  auto first = draws();
  detail::seed_random_for_tests(42);
  EXPECT_EQ(draws(), first);
  // No choices at all is a legal request and answers 0.
  EXPECT_EQ(random_index(0), 0u);
}

// Ties exist only where the binary value is exact: 0.125 goes to 0.12 and 0.375 to 0.38, both
// even. 2.675 is no tie, yet 2.675 * 100 in doubles gives exactly 267.5, so scaling first would
// yield 2.68 instead of 2.67.
TEST(StoreKitNumbersTest, RoundsTheExactBinaryValueHalvesToEven) {
  struct Row {
    double value;
    int places;
    double want;
  } rows[] = {
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67},  // 2.675 is stored a little below
      {1.005, 2, 1.0},  {0.5, 0, 0.0},    {1.5, 0, 2.0},   {2.5, 0, 2.0},  {-0.5, 0, -0.0},
      {-2.5, 0, -2.0},  {0.02, 2, 0.02},  {1.0 / 3, 4, 0.3333}, {123.456, 1, 123.5},
  };
  // -0.0 compares equal to 0.0, so the sign of a zero result is not checked.
  for (const auto& row : rows) EXPECT_EQ(round_places(row.value, row.places), row.want) << row.value << " at " << row.places;
}

TEST(StoreKitNumbersTest, SpacedJsonForm) {
  Json doc = Json::parse(R"({"b": 1.0, "a": [1, "中文", {"z": null, "y": true}], "c": {}, "d": [], "e": "q\"x"})");
  EXPECT_EQ(dump_spaced_json(doc), R"({"b": 1.0, "a": [1, "中文", {"z": null, "y": true}], "c": {}, "d": [], "e": "q\"x"})");
  // Sorting reaches nested objects, where "y" moves before "z", but leaves the order of array
  // elements alone.
  EXPECT_EQ(dump_spaced_json(doc, true), R"({"a": [1, "中文", {"y": true, "z": null}], "b": 1.0, "c": {}, "d": [], "e": "q\"x"})");
  // 0xff cannot occur in UTF-8. It becomes U+FFFD, the bytes ef bf bd, where nlohmann's dump()
  // throws by default.
  EXPECT_EQ(dump_spaced_json(Json("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"");
}

}  // namespace
}  // namespace mirawen::utils
