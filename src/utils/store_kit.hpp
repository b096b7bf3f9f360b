#pragma once
// The store kit: what every memory store builds on.
//
// - SharedDocument: the one in-memory copy of a JSON store file per process. Every change is a
//   read-change-write under the process's lock and an advisory lock on a lock file beside the
//   store ("." + name + ".lock"), which the stores of other processes take too; the document is
//   reloaded first whenever the file changed on disk, so a change saved elsewhere is never lost.
//   Writes are atomic (atomic_write_file); a file that exists but does not parse is quarantined
//   (quarantine_corrupt_file) and reported, and the store starts empty beside it. A document that
//   is no store of the user's but the program's own note about them may start afresh instead.
// - Local ISO time texts, rounding as the stored formats need it, and the spaced JSON form.
// - now() and the random draws of the stores, as seams that tests fix.

#include "utils/json.hpp"
#include "utils/outcome.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mirawen::utils {

// ---- shared documents -------------------------------------------------------------------------

// The lock file of a store's read-change-writes, which every process takes: "." + its name +
// ".lock" beside it.
std::filesystem::path store_lock_file(const std::filesystem::path& store);

class SharedDocument {
 public:
  // What becomes of a file that does not parse: it is set aside (the user's data, kept for them),
  // or it is removed with one log line and reads as null (a note of the program's own, such as the
  // record of files set aside, which must not be set aside and noted in itself in turn).
  enum class OnDamage { kSetAside, kStartAfresh };

  // The process's document for `path` (the same object for every caller while one holds it that
  // asked for the same handling of damage).
  static std::shared_ptr<SharedDocument> open(const std::filesystem::path& path,
                                              OnDamage on_damage = OnDamage::kSetAside);

  const std::filesystem::path& path() const { return path_; }

  // The document as it is on disk now: reloaded first when the file changed since the last load
  // or save. A missing or quarantined file reads as null; a file that cannot be read leaves the
  // document as last loaded.
  Json read();
  // As read(), without a copy: `reader` sees the document while the process lock is held (it must
  // not call back into this document).
  void view(const std::function<void(const Json& doc)>& reader);

  // How a save ends the file: right after the JSON text, or with a line feed after it.
  enum class Ending { kNone, kLineFeed };

  // Read-change-write. Under both locks the document is reloaded when the file changed, then
  // `change` edits it (null when there is no file) and answers whether it changed anything; only
  // then is the whole document written (indented by 2, ended as `ending` says). Returns false when
  // the write failed or when the file exists but cannot be read; document and file are then as
  // they were, so the change is lost and a read shows what is stored. A `change` that throws
  // leaves document and file as they were and lets the exception through.
  [[nodiscard]] bool update(const std::function<bool(Json& doc)>& change, Ending ending = Ending::kNone);

  // Removes the file under both locks, so that no read-change-write lands in between and writes the
  // old document back; the document then reads as null. A missing file counts as removed; a failure
  // says why and leaves document and file as they were.
  Outcome remove();

  ~SharedDocument();
  SharedDocument(const SharedDocument&) = delete;
  SharedDocument& operator=(const SharedDocument&) = delete;

 private:
  struct Signature {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Signature&) const = default;
  };
  SharedDocument(std::filesystem::path path, OnDamage on_damage);
  static Signature signature_of(const std::filesystem::path& path);
  // Reloads when the signature changed; false when the file exists but cannot be read. A file that
  // does not parse is set aside under the file lock, taken here unless `file_locked`; one that
  // cannot be set aside counts as unreadable. A document that starts afresh removes it instead.
  [[nodiscard]] bool refresh_locked(bool file_locked = false);
  int lock_fd();

  std::filesystem::path path_;
  OnDamage on_damage_;
  std::filesystem::path lock_path_;
  std::mutex mutex_;
  int lock_fd_ = -1;
  bool loaded_ = false;
  Signature signature_;
  std::unique_ptr<Json> doc_;  // null until loaded: a missing file reads as a null value
};

// ---- time -------------------------------------------------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;

// The stores' clock; tests fix it with detail::set_now_for_tests.
TimePoint now();
// Seconds on a clock that never steps, comparable only within one process (what now() gives
// while a test fixes it).
double steady_seconds();

enum class IsoPrecision { kMinutes, kSeconds, kMicroseconds };

// Local time as ISO 8601 text: "2025-03-01T14:05", "2025-03-01T14:05:09" or
// "2025-03-01T14:05:09.120000" (microseconds left out when they are zero), with the UTC offset
// ("+08:00") appended when `with_offset`.
std::string local_iso(TimePoint t, IsoPrecision precision = IsoPrecision::kMicroseconds, bool with_offset = false);
// local_iso(now(), ...).
std::string now_iso(IsoPrecision precision = IsoPrecision::kMicroseconds, bool with_offset = false);

// ---- numbers and JSON text --------------------------------------------------------------------

// `value` rounded to `places` decimals from its exact binary value, a half going to the even
// neighbour (0.125 -> 0.12, 2.675 -> 2.67, 0.5 -> 0 at 0 places). Non-finite values unchanged.
double round_places(double value, int places);

// JSON on one line with ", " and ": " between items, non-ASCII kept (invalid bytes replaced),
// members in stored order or sorted by key.
std::string dump_spaced_json(const Json& data, bool sort_keys = false);

// ---- random draws -----------------------------------------------------------------------------

// Uniform in [0, n); 0 when n is 0.
std::size_t random_index(std::size_t n);
// Uniform in [low, high].
double random_uniform(double low, double high);

namespace detail {
// Fixes now() (an empty function restores the system clock).
void set_now_for_tests(std::function<TimePoint()> clock);
// Makes the random draws repeatable from `seed`.
void seed_random_for_tests(std::uint64_t seed);
}  // namespace detail

}  // namespace mirawen::utils
