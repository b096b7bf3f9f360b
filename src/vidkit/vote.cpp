/*
 * Builds the form for creating or changing a vote and reads a vote's details back. Options
 * collected in VoteChoices turn into numbered form fields, which one shared helper merges with the
 * vote's own fields for both operations. A Vote keeps its id, credential and, after the first
 * successful read, its title; creating a vote ends in such a handle.
 */
#include "vidkit/vote.hpp"

#include "vidkit/utils/network.hpp"
#include "vidkit/utils/picture.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace mirawen::vidkit::vote {
namespace {

// The vote form fields in their sending order, then the options; refuses a choice count above
// the number of options once the body is built.
Json vote_form(const std::string& title, VoteType type, int choice_cnt, std::int64_t duration,
               const VoteChoices& choices, const std::optional<std::string>& desc,
               std::optional<std::int64_t> vote_id) {
  Json form = {{"info[title]", title}};
  if (desc) form["info[desc]"] = *desc;
  form["info[type]"] = static_cast<int>(type);
  form["info[choice_cnt]"] = choice_cnt;
  form["info[duration]"] = duration;
  if (vote_id) form["info[vote_id]"] = *vote_id;
  form.update(choices.get_choices());
  // The size is cast to a signed type so that a negative count is not turned into a huge unsigned
  // number by the comparison. With two options, a count of 2 passes and 3 throws.
  if (choice_cnt > static_cast<std::int64_t>(choices.size())) {
    throw std::invalid_argument("choice_cnt 大于 choices 选项数");
  }
  return form;
}

}  // namespace

VoteChoices& VoteChoices::add_choice(std::string desc, std::optional<std::string> image) {
  choices_.emplace_back(std::move(desc), std::move(image));
  return *this;
}

VoteChoices& VoteChoices::add_choice(std::string desc, const Picture& image) {
  return add_choice(std::move(desc), image.url);
}

VoteChoices& VoteChoices::remove_choice(std::size_t index) {
  // Erasing at or past the end would be undefined behaviour, so the position is checked first.
  if (index >= choices_.size()) throw std::out_of_range("list index out of range");
  choices_.erase(choices_.begin() + static_cast<std::ptrdiff_t>(index));
  return *this;
}

// Numbers come from the current positions: after option 0 of three is removed, the other two are
// sent as 0 and 1.
Json VoteChoices::get_choices() const {
  Json fields = Json::object();
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    const std::string prefix = "info[options][" + std::to_string(i) + "]";
    fields[prefix + "[desc]"] = choices_[i].first;
    fields[prefix + "[img_url]"] = choices_[i].second ? Json(*choices_[i].second) : Json();
  }
  return fields;
}

Vote::Vote(std::int64_t vote_id, Credential credential) : vote_id_(vote_id), credential_(std::move(credential)) {}

awaitable<Json> Vote::get_info() {
  Json info = co_await call_entry("vote", "info.vote_info", {{"vote_id", vote_id_}}, nullptr);
  // Each read replaces the kept title. If the reply has no title, at() throws and the earlier one
  // stays.
  title_ = info.at("info").at("title").get<std::string>();
  co_return info;
}

awaitable<std::string> Vote::get_title() {
  // get_info either sets the title or throws, so the dereference below always has a value.
  if (!title_) co_await get_info();
  co_return *title_;
}

awaitable<Json> Vote::update_vote(std::string title, VoteType type, int choice_cnt, std::int64_t duration,
                                  VoteChoices choices, std::optional<std::string> desc) {
  check_credential(credential_, CredentialCheck::sessdata);
  // Passing the id adds info[vote_id] to the form; create_vote passes nullopt and leaves that
  // field out.
  Json form = vote_form(title, type, choice_cnt, duration, choices, desc, vote_id_);
  co_return co_await call_entry("vote", "operate.update", nullptr, std::move(form), credential_);
}

awaitable<Vote> create_vote(std::string title, VoteType type, int choice_cnt, std::int64_t duration,
                            VoteChoices choices, Credential credential, std::optional<std::string> desc) {
  Json form = vote_form(title, type, choice_cnt, duration, choices, desc, std::nullopt);
  // The credential is copied into the request because the returned handle still needs it.
  const Json reply = co_await call_entry("vote", "operate.create", nullptr, std::move(form), credential);
  co_return Vote(reply.at("vote_id").get<std::int64_t>(), std::move(credential));
}

}  // namespace mirawen::vidkit::vote
