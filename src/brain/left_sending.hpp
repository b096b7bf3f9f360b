#pragma once
// What earlier runs left "sending" (brain/outbox.hpp) at the two ends of a role that posts: settled
// at its start, each text by its own look, whichever of its features are switched on; and named at
// its stop, when texts are still sending, for the next start to confirm.

#include "utils/awaitable.hpp"

#include <string>

namespace mirawen::brain {

// Settles, through the outbox of the account logged in now (the cookie file), what earlier runs
// left sending: at the start of every role that posts, and before each text a tool posts (the
// console's bullet comment); `who` names the role or the tool in the log. A failure (the site out
// of reach, no login) is logged as a warning and the caller goes on; only a cancellation is thrown.
awaitable<void> settle_left_sending(std::string who);

// The texts still sending that the next start confirms, in the user's words: the kind and a short
// cut of each ("" when none).
std::string left_sending_words();

}  // namespace mirawen::brain
