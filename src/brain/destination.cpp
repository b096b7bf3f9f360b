/*
 * Turns a posting target into a small JSON record and back, with the "kind" text deciding which
 * alternative is rebuilt. The two directions must agree on kinds and keys, or a written record no
 * longer reads back. Anything unreadable yields nullopt rather than a half-filled target.
 */
#include "brain/destination.hpp"

#include "utils/json_access.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace mirawen::brain {
namespace {

using utils::member;

// A missing or non-whole number becomes 0, which the reader below treats as no id.
std::int64_t stored_number(const Json& value) { return utils::whole_of(value).value_or(0); }

}  // namespace

Json destination_json(const Destination& to) {
  return std::visit(
      [](const auto& where) -> Json {
        using T = std::decay_t<decltype(where)>;
        if constexpr (std::is_same_v<T, ToTalker>) {
          return Json{{"kind", "private"}, {"talker", where.talker}};
        } else if constexpr (std::is_same_v<T, ToThread>) {
          return Json{{"kind", "reply"}, {"aid", where.aid}, {"root", where.place.root}, {"parent", where.place.parent}};
        } else {
          return Json{{"kind", "danmaku"}, {"bvid", where.bvid}};
        }
      },
      to);
}

std::optional<Destination> destination_of(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  const std::string kind = utils::text_of(member(stored, "kind"));
  if (kind == "private" && stored_number(member(stored, "talker")) != 0) {
    return ToTalker{stored_number(member(stored, "talker"))};
  }
  // Only the aid must be nonzero; a root or parent that cannot be read stays 0 and the reply is
  // still accepted.
  if (kind == "reply" && stored_number(member(stored, "aid")) != 0) {
    return ToThread{stored_number(member(stored, "aid")),
                    ReplyPlace{stored_number(member(stored, "root")), stored_number(member(stored, "parent"))}};
  }
  if (const std::string bvid = utils::text_of(member(stored, "bvid")); kind == "danmaku" && !bvid.empty()) {
    return ToVideo{bvid};
  }
  return std::nullopt;
}

}  // namespace mirawen::brain
