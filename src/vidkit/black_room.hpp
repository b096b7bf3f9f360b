#pragma once
// The black room: the site's published penalty notices, and the jury that judges reported content
// (its cases, the opinions on a case and the juror's vote).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirawen::vidkit::black_room {

// The reason of a penalty.
enum class BlackReasonType {
  ALL = 0, FLOOD_SCREEN = 1, SOFA = 2, PRON_VULGAR = 3, GAMBLED_SCAMS = 4, ILLEGAL = 5, ADS = 6,
  PERSONAL_ATTACK = 7, INVASION_OF_PRIVACY = 8, LEAD_WAR = 9, SPOILER = 10, ADD_MALICIOUS_TAG = 11,
  DEL_OTHERS_TAG = 12, PRON = 13, VULGAR = 14, VIOLENT = 15, MALICIOUS_ARCHIVES = 16, ILLEGAL_STATION = 17,
  SEND_UNREAL_EVENT = 18, ABETMENT = 19, MALICIOUS_SPAMMING = 20, ILLEGAL_ACCOUNT = 21, PLAGIARISM = 22,
  PRETEND_ORIGINAL = 23, BAD_FOR_YOUNGS = 24, BREAK_INTERNET_SECURITY = 25, SEND_UNREAL_MISLEADING_EVENT = 26,
  PRETEND_ORIGINAL_ACCOUNT = 27, SEND_BAD_EVENT = 28, VIOLATE_SITE_OPERATING_RULES = 29, MALICIOUS_TOPICS = 30,
  CREATE_ILLEGAL_LUCKY_DRAW = 31, PRETEND_OTHER = 32
};

// Where the offence happened.
enum class BlackType {
  ALL = 0, COMMENT = 1, DANMAKU = 2, PRIVATE_MESSAGE = 3, TAG = 4, PERSONAL_INFORMATION = 5, VIDEO = 6,
  ARTICLE = 8, DYNAMIC = 10, ALBUM = 11
};

// Who imposed the penalty: the system, the jury's arbitration, or (ALL, no wire value) either.
enum class BlackFrom { SYSTEM = 0, ADMIN = 1, ALL };

// A juror's vote: on one comment or bullet comment, or (ENV_*) on the mood of a comment area.
enum class JuryVoteOpinion {
  SUITABLE = 1, AVERAGE = 2, UNSUITABLE = 3, UNKNOW = 4,
  ENV_GREAT = 11, ENV_AVERAGE = 12, ENV_BAD = 13, ENV_UNKNOW = 14
};

// One penalty notice.
class BlackRoom {
 public:
  explicit BlackRoom(std::int64_t black_room_id, Credential credential = {});

  std::int64_t get_id() const { return id_; }
  void set_id(std::int64_t id) { *this = BlackRoom(id, credential_); }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_details();
  // The details' `reasonType`; one that is no BlackReasonType raises std::invalid_argument.
  awaitable<BlackReasonType> get_reason();

 private:
  std::int64_t id_;
  Credential credential_;
};

// One case put before the jury.
class JuryCase {
 public:
  explicit JuryCase(std::string case_id, Credential credential = {});

  const std::string& get_case_id() const { return case_id_; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_details();
  awaitable<Json> get_opinions(int pn = 1, int ps = 20);
  // `insider`: whether the juror watches such content. An absent or empty reason sends no `content`.
  awaitable<Json> vote(JuryVoteOpinion opinion, bool insider, bool anonymous,
                       std::optional<std::string> reason = std::nullopt);

 private:
  std::string case_id_;
  Credential credential_;
};

awaitable<Json> get_blocked_list(BlackFrom from = BlackFrom::ALL, BlackType type = BlackType::ALL, int pn = 1,
                                 Credential credential = {});

// Requires SESSDATA. The next case for the juror, with `credential`.
awaitable<JuryCase> get_next_jury_case(Credential credential);
awaitable<Json> get_jury_case_raw(Credential credential, int pn = 1, int ps = 20);
// One JuryCase (with `credential`) per element of the page's `list`; none when `list` is null.
awaitable<std::vector<JuryCase>> get_jury_case_list(Credential credential, int pn = 1, int ps = 20);

}  // namespace mirawen::vidkit::black_room
