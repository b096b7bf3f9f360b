#pragma once
// The second tier of the outbox's fault-schedule explorer (outbox_explorer.hpp): the program's own
// callers of the outbox, not copies of them, in a seeded world in simulated time. The agent is built
// as it builds itself at each run (its start point taken from the run before, its comment and
// private-message managers made by their factories), and each run's passes check comments and
// private messages, share videos with the owner and open chats through the private-message
// manager's send_once. Every request leaves through the program's whole request pipeline, and only
// the transport is the world's: a site with conversations, a video's comment threads, reply
// notifications and its own clock, and a model service. Each simulated process has an event loop
// of its own, polled in event order, and its own owner identity on a simulated disk that holds the
// work record; a crash freezes its loop where it stood. Faults are drawn from the seed: answers lost
// before or after the site stored a write, server errors, refusals, requests that never leave,
// failing reads and looks (one place's looks failing for good), lists that show the account's texts
// late (up to the settle window), the computer's clock off against the site's (changing between
// runs), texts identical to the agent's typed by hand before and after a talker's message, several
// replies in one thread, slow and failing model answers, record writes that fail with or without a
// crash, crashes at requests and at random, runs with private messages, comments or shares
// switched off, and the record aged past its trim. A quiet phase follows; then the invariants:
//   - no text of an item stored twice;
//   - every talker's message answered once, superseded by a newer answered one whose answer was
//     written from it, answered by hand, given up, or closed in the record for a reason of its own;
//   - nothing answered after a newer message of the same talker was;
//   - every item of the record ended, none claimed or sending, every comment taken up;
//   - every item the record says was sent stands on the site after what it answers, as the text
//     stored for it; nothing stored for an item the record does not say sent;
//   - no model call for a talker while a text to that talker was unsettled since before the check.
// A failure names its seed, every invariant broken and the schedule it drew; the seed replays it.

#include "support/outbox_explorer.hpp"

#include <cstdint>

namespace mirawen::test {

// One schedule, in the running test's user-data folder (emptied first).
ExplorerRun explore_callers(std::uint64_t seed);

}  // namespace mirawen::test
