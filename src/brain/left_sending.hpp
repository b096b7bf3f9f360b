#pragma once
// What earlier runs left "sending" (brain/outbox.hpp) at the two ends of a role that posts: settled
// at its start, each text by its own look, whichever of its features are switched on; and named at
// its stop, when texts are still sending, for the next start to confirm.

#include "utils/awaitable.hpp"

#include <string>

namespace mirawen::brain {

// Settles, through the outbox of the account logged in now (the cookie file), what earlier runs
// left sending; `role` names the role in the log. A failure (the site out of reach, no login) is
// logged as a warning and the role goes on; only a cancellation is thrown.
awaitable<void> settle_left_at_start(std::string role);
// The same for a tool that posts now and then (the console's bullet comment): before the first post
// of the process, unless a start of this process settled already.
awaitable<void> settle_left_before_first_post(std::string role);

// The texts still sending that the next start confirms, in the user's words: the kind and a short
// cut of each ("" when none).
std::string left_sending_words();

}  // namespace mirawen::brain
