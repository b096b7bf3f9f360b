#pragma once
// Where a text of the account's goes, and the form the work-item record keeps it in (the `to` of an
// item sending, the `sent_to` of one answered): the outbox posts to it, the record orders a talker's
// conversation by it.

#include "brain/reply_lookup.hpp"
#include "utils/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mirawen::brain {

// A private message to the talker.
struct ToTalker {
  std::int64_t talker = 0;
};
// A reply under a comment of a video (`aid`), in the thread the place names.
struct ToThread {
  std::int64_t aid = 0;
  ReplyPlace place;
};
// A bullet comment on a video, at 0 s of its first page.
struct ToVideo {
  std::string bvid;
};
using Destination = std::variant<ToTalker, ToThread, ToVideo>;

Json destination_json(const Destination& to);
std::optional<Destination> destination_of(const Json& stored);

}  // namespace mirawen::brain
