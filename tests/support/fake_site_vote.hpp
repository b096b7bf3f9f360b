#pragma once
// Vote routes of the fake site: the vote information (title by vote id), creation (new ids from
// 9001 on) and change, at the site's own paths.

#include "support/fake_site.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace mirawen::test {

struct FakeVotePaths {
  static constexpr const char* kInfo = "/vote_svr/v1/vote_svr/vote_info";
  static constexpr const char* kCreate = "/vote_svr/v1/vote_svr/create_vote";
  static constexpr const char* kUpdate = "/vote_svr/v1/vote_svr/update_vote";
};

// `titles`: vote id -> title; an unknown id answers the site's "not found" code.
void install_vote_routes(FakeSite& site, std::map<std::int64_t, std::string> titles);

}  // namespace mirawen::test
