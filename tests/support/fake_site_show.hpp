#pragma once
// Ticket-shop routes of the fake site at the shop's own paths: projects by id, the account's
// buyer list, the order token ("order-token-1") and the order itself.

#include "support/fake_site.hpp"

#include <cstdint>
#include <map>

namespace mirawen::test {

struct FakeShowPaths {
  static constexpr const char* kProject = "/api/ticket/project/getV2";
  static constexpr const char* kBuyers = "/api/ticket/buyer/list";
  static constexpr const char* kToken = "/api/ticket/order/prepare";
  static constexpr const char* kOrder = "/api/ticket/order/createV2";
  static constexpr const char* kOrderToken = "order-token-1";
};

// `projects`: project id -> the project reply's data; `buyers`: the buyer list's `list`.
void install_show_routes(FakeSite& site, std::map<std::int64_t, Json> projects, Json buyers);

}  // namespace mirawen::test
