#pragma once
// A deterministic fault-schedule explorer of the outbox (brain/outbox.hpp), in the spirit of the
// simulation testing of databases: a seeded world in one process (a site with conversations,
// comment threads and videos, its own clock, processes that crash and restart) drives the outbox
// through every kind of caller while faults are drawn from the seed: answers lost before or after the
// site stored a write, server errors, refusals, requests that never leave, a failing read before a
// write, looks that fail, lists that show the account's texts late (also while newer messages of the
// talker already show), an identical older text of the account's, texts the user writes by hand,
// newer talker messages while the model writes an answer, and crashes at record writes, at
// requests and at random times. A quiet phase without faults
// follows, then the invariants are checked:
//   - no text of the account's stored twice for one item;
//   - every talker message answered once, superseded by a newer one that was answered (or that the
//     user answered by hand), or given up
//     after its tries with nothing stored for it (one no intake saw goes with the newer one it stood
//     behind);
//   - nothing answered after a newer message of the same talker was;
//   - nothing claimed or sending once the quiet phase is over;
//   - the record says "answered" for exactly what the site stored, and "unknown" only where a write
//     was begun.
// A failure names its seed and the schedule it drew; the seed replays it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::test {

struct ExplorerRun {
  bool ok = true;
  std::string failure;             // the broken invariant
  std::vector<std::string> trace;  // the schedule as it was drawn and what became of it
};

// One schedule on the simulated disk: every record write is atomic, and a crash loses the write it
// interrupts.
ExplorerRun explore_schedule(std::uint64_t seed);

// One schedule with the record in `folder` (the store kit's file) and each process a real process:
// a crash is the exit of that process at its crash point.
ExplorerRun explore_schedule_on_files(std::uint64_t seed, const std::filesystem::path& folder);

// The seed, the broken invariant and the schedule, for a failure message.
std::string describe(std::uint64_t seed, const ExplorerRun& run);

}  // namespace mirawen::test
