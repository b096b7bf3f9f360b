#include "vidkit/black_room.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace mirawen::vidkit::black_room {

BlackRoom::BlackRoom(std::int64_t black_room_id, Credential credential)
    : id_(black_room_id), credential_(std::move(credential)) {}

awaitable<Json> BlackRoom::get_details() {
  co_return co_await call_entry("black-room", "black_room.detail", {{"id", id_}}, nullptr, credential_);
}

awaitable<BlackReasonType> BlackRoom::get_reason() {
  const Json details = co_await get_details();
  const int value = details.at("reasonType").get<int>();
  // The members run from 0 to 32 without gaps.
  if (value < 0 || value > static_cast<int>(BlackReasonType::PRETEND_OTHER)) {
    throw std::invalid_argument(std::to_string(value) + " is not a valid BlackReasonType");
  }
  co_return static_cast<BlackReasonType>(value);
}

JuryCase::JuryCase(std::string case_id, Credential credential)
    : case_id_(std::move(case_id)), credential_(std::move(credential)) {}

awaitable<Json> JuryCase::get_details() {
  co_return co_await call_entry("black-room", "jury.detail", {{"case_id", case_id_}}, nullptr, credential_);
}

awaitable<Json> JuryCase::get_opinions(int pn, int ps) {
  co_return co_await call_entry("black-room", "jury.opinion", {{"case_id", case_id_}, {"pn", pn}, {"ps", ps}},
                                nullptr, credential_);
}

awaitable<Json> JuryCase::vote(JuryVoteOpinion opinion, bool insider, bool anonymous,
                               std::optional<std::string> reason) {
  Json form = {{"case_id", case_id_},
               {"vote", static_cast<int>(opinion)},
               {"insiders", insider ? 1 : 0},
               {"anonymous", anonymous ? 1 : 0},
               {"csrf", credential_.bili_jct.value_or("")}};
  if (reason && !reason->empty()) form["content"] = *reason;
  co_return co_await call_entry("black-room", "jury.vote", nullptr, std::move(form), credential_);
}

awaitable<Json> get_blocked_list(BlackFrom from, BlackType type, int pn, Credential credential) {
  Json query = {{"pn", pn}, {"otype", static_cast<int>(type)}};
  if (from != BlackFrom::ALL) query["btype"] = static_cast<int>(from);
  co_return co_await call_entry("black-room", "black_room.info", std::move(query), nullptr, std::move(credential));
}

awaitable<JuryCase> get_next_jury_case(Credential credential) {
  check_credential(credential, CredentialCheck::sessdata);
  const Json reply = co_await call_entry("black-room", "jury.next_case", nullptr, nullptr, credential);
  co_return JuryCase(reply.at("case_id").get<std::string>(), std::move(credential));
}

awaitable<Json> get_jury_case_raw(Credential credential, int pn, int ps) {
  co_return co_await call_entry("black-room", "jury.case_list", {{"pn", pn}, {"ps", ps}}, nullptr,
                                std::move(credential));
}

awaitable<std::vector<JuryCase>> get_jury_case_list(Credential credential, int pn, int ps) {
  const Json page = co_await get_jury_case_raw(credential, pn, ps);
  std::vector<JuryCase> cases;
  const auto list = page.find("list");
  if (list == page.end() || list->is_null()) co_return cases;
  for (const Json& item : *list) cases.emplace_back(item.at("case_id").get<std::string>(), credential);
  co_return cases;
}

}  // namespace mirawen::vidkit::black_room
