#pragma once
// A text the account posts of its own accord (an active chat's first message, a share with the
// owner, a progress note, a bullet comment, an approved proposal, a text the user sends through a
// tool) goes out once through the work-item record (brain/work_items.hpp): claimed, marked sending
// before its request leaves, answered when the site took it. What became of the try decides the
// rest: not sent (refused, or no request left) fails the try, free for a later one; unknown (the
// answer was lost) is looked for on the site at once where the site offers a look, and otherwise
// stays sending. Whoever meets it sending later looks first, or, without a look, never sends it
// again.

#include "brain/work_items.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/exceptions.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace mirawen::brain {

using vidkit::SendFate;

// What one try of a post did.
struct [[nodiscard]] PostTry {
  SendFate fate = SendFate::kUnknown;
  bool queued = false;  // proposed to the approval inbox instead (not sent)
  std::string reason;   // not sent or unknown: why, in the user's words
  Json answer;          // sent: the site's answer
};

// A try the site accepted, with its answer.
PostTry accepted_try(Json answer = nullptr);
// A try that posted nothing, or may have (`fate`), and why in the user's words.
PostTry unaccepted_try(SendFate fate, std::string reason);
// A try that failed with `error` (vidkit::send_failure).
PostTry failed_try(const std::exception& error);

struct [[nodiscard]] PostResult {
  SendFate fate = SendFate::kUnknown;
  bool queued = false;
  bool already = false;        // sent by an earlier try (found on the site, or answered in the record)
  bool found_on_site = false;  // sent, and known from a look at the site: its answer had been lost
  std::string text;            // sent: the text on the site (an earlier try's when `already`)
  std::string reason;          // not sent or unknown: why, in the user's words
  Json answer;                 // sent by this try with its answer: the site's answer
  bool sent() const { return fate == SendFate::kSent; }
};

// A try's result where no record is kept (`text`: what it posted).
PostResult result_of(PostTry done, std::string text);

struct Post {
  std::string key;      // WorkItems::post_key(...)
  std::string channel;  // the claim's channel
  std::string text;     // as it leaves: what a look at the site searches for
  WorkItems::ClaimOptions options;
  // The one try; what it throws is read by failed_try.
  std::function<awaitable<PostTry>()> send;
  // Whether `text`, marked sending at `since` (Unix seconds), is on the site; nothing when that
  // could not be read. Empty where the site offers no look.
  std::function<awaitable<std::optional<bool>>(std::string text, double since)> look;
};

awaitable<PostResult> post_once(WorkItems& items, Post post);

}  // namespace mirawen::brain
