#pragma once
// A fixture for the site areas: a fake site on loopback that every site host maps to, and a fresh
// process's request state (no WBI key, device ids, ticket or access ids) for every case.

#include "vidkit/credential.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/network_settings.hpp"
#include "vidkit/utils/sign.hpp"

#include <gtest/gtest.h>

#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"

#include <memory>
#include <string>
#include <vector>

namespace mirawen::vidkit {

class AreaTest : public testing::Test {
 protected:
  void SetUp() override {
    detail::reset_request_settings_for_tests();
    detail::reset_webid_cache_for_tests();
    recalculate_wbi();
    refresh_buvid();
    refresh_bili_ticket();
  }

  template <typename T>
  static T run(awaitable<T> task) {
    return test::run_coroutine(std::move(task));
  }

  static Credential logged_in() { return Credential({.sessdata = "s", .bili_jct = "jct", .dedeuserid = "7"}); }

  // Requests the client sent to `path`, in order.
  std::vector<test::RecordedRequest> sent(const std::string& path) const { return server.requests_to(path); }

  test::FakeSite server;
  std::unique_ptr<test::ScopedEnv> hosts = server.map_hosts();
};

}  // namespace mirawen::vidkit
