#pragma once
// Votes: reading one by its id, creating one and changing one. The dynamic-post area builds Vote
// handles from vote ids and reads their titles.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirawen::vidkit {
class Picture;
}

namespace mirawen::vidkit::vote {

enum class VoteType { TEXT = 0, IMAGE = 1 };

// The options of a vote, in order.
class VoteChoices {
 public:
  // `image` is the picture's address.
  VoteChoices& add_choice(std::string desc, std::optional<std::string> image = std::nullopt);
  // An option with a picture: its `url` is the address sent.
  VoteChoices& add_choice(std::string desc, const Picture& image);
  // Throws std::out_of_range for a position outside the list, which stays unchanged.
  VoteChoices& remove_choice(std::size_t index);
  // "info[options][{i}][desc]" and "info[options][{i}][img_url]" of every option in order; an
  // option without picture has a null `img_url`, which the request pipeline drops.
  Json get_choices() const;
  std::size_t size() const { return choices_.size(); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> choices_;
};

class Vote {
 public:
  explicit Vote(std::int64_t vote_id, Credential credential = {});

  std::int64_t get_vote_id() const { return vote_id_; }
  const Credential& credential() const { return credential_; }

  // The vote's information, read anonymously; keeps its `info.title` as the title.
  awaitable<Json> get_info();
  // The kept title, else the one get_info reads.
  awaitable<std::string> get_title();
  // Changes the vote. Requires SESSDATA; refuses a `choice_cnt` above the number of options
  // (std::invalid_argument "choice_cnt 大于 choices 选项数") before anything is sent.
  awaitable<Json> update_vote(std::string title, VoteType type, int choice_cnt, std::int64_t duration,
                              VoteChoices choices, std::optional<std::string> desc = std::nullopt);

 private:
  std::int64_t vote_id_;
  Credential credential_;
  std::optional<std::string> title_;
};

// Creates a vote and gives the handle of the reply's `vote_id` with `credential`. The entry's own
// flags decide which cookies it needs; the same `choice_cnt` refusal as update_vote.
awaitable<Vote> create_vote(std::string title, VoteType type, int choice_cnt, std::int64_t duration,
                            VoteChoices choices, Credential credential,
                            std::optional<std::string> desc = std::nullopt);

}  // namespace mirawen::vidkit::vote
