#include "vidkit/show.hpp"

#include "vidkit/utils/request_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/area_checks.hpp"
#include "support/fake_site_show.hpp"
#include "support/run_coroutine.hpp"

#include <functional>

namespace mirawen::vidkit::show {
namespace {

using test::FakeShowPaths;
using test::FormFields;

// A project whose base-info section says `rule` (no section at all when `rule` is null).
Json project(const Json& rule) {
  Json modules = Json::array({{{"module", "activity_content"}, {"details", "<p>一人一证</p>"}}});
  if (!rule.is_null()) {
    modules.push_back({{"module", "base_info"},
                       {"details", Json::array({{{"title", "入场"}, {"content", "凭票入场"}},
                                                {{"title", "实名"}, {"content", rule}}})}});
  }
  return {{"id", 1},
          {"screen_list",
           Json::array({{{"id", 501},
                         {"start_time", 1767225600},
                         {"name", "2026-01-01 周四 20:00"},
                         {"ticket_list", Json::array({{{"id", 9001}, {"price", 38000}, {"desc", "看台"},
                                                       {"sale_start", "2025-12-01 12:00:00"},
                                                       {"sale_end", "2026-01-01 19:00:00"}},
                                                      {{"id", 9002}, {"price", 68000}, {"desc", "内场"},
                                                       {"sale_start", "2025-12-01 12:00:00"},
                                                       {"sale_end", "2026-01-01 19:00:00"}}})}},
                        {{"id", 502}, {"start_time", 1767312000}, {"name", "2026-01-02 周五 20:00"},
                         {"ticket_list", Json::array()}}})},
          {"performance_desc", {{"list", modules}}}};
}

const Json kBuyer = {{"id", 77},
                     {"uid", 7},
                     {"account_channel", ""},
                     {"personal_id", "110101199001011234"},
                     {"name", "张三"},
                     {"id_card_front", "https://i0.hdslb.com/front-secret.jpg"},
                     {"id_card_back", "https://i0.hdslb.com/back-secret.jpg"},
                     {"is_default", 1},
                     {"tel", "13800001111"},
                     {"error_code", ""},
                     {"id_type", 0},
                     {"verify_status", 1},
                     {"accountId", 7}};

class ShowTest : public testing::Test {
 protected:
  void SetUp() override {
    test::install_show_routes(site,
                              {{101, project("本项目实行一人一证实名制")},
                               {102, project("无需实名")},
                               {103, project("一单一证")},
                               {104, project(nullptr)}},
                              Json::array({kBuyer}));
  }
  void TearDown() override { request_log().set_on(false); }

  // Ticket 9001 (380 yuan) of session 501 for the buyer kBuyer.
  OrderTicket order(std::int64_t project_id, Credential credential) {
    OrderTicket order;
    order.credential = std::move(credential);
    order.target_buyer = buyer_info_from_json(kBuyer);
    order.project_id = project_id;
    order.session.id = 501;
    order.ticket.id = 9001;
    order.ticket.price = 38000;
    return order;
  }

  const Credential account{{.sessdata = "sess", .bili_jct = "jct"}};
  test::FakeSite site;
  std::unique_ptr<test::ScopedEnv> hosts = site.map_hosts();
};

bool is_device_id(const std::string& id) {
  if (id.size() != 32 || id[12] != '4' || std::string("89ab").find(id[16]) == std::string::npos) return false;
  return id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ShowTest, EveryOperationSendsItsEntryAndFields) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    FormFields query;  // members that must be in the query
    FormFields form;   // the whole body in order; "*" stands for any value
  };
  const Row rows[] = {
      {"get_project_info", [] { EXPECT_EQ(test::run_coroutine(get_project_info(101))["id"], 1); }, "GET",
       FakeShowPaths::kProject, {{"id", "101"}}, {}},
      {"get_available_sessions",
       [] {
         const auto sessions = test::run_coroutine(get_available_sessions(101));
         ASSERT_EQ(sessions.size(), 2u);
         EXPECT_EQ(sessions[0].formatted_time, "2026-01-01 周四 20:00");
         ASSERT_EQ(sessions[0].ticket_list.size(), 2u);
         EXPECT_EQ(sessions[0].ticket_list[1].id, 9002);
         EXPECT_EQ(sessions[0].ticket_list[1].price, 68000);
         EXPECT_EQ(sessions[1].id, 502);
         EXPECT_TRUE(sessions[1].ticket_list.empty());
       },
       "GET", FakeShowPaths::kProject, {{"id", "101"}}, {}},
      {"get_all_buyer_info_obj",
       [&] {
         const auto buyers = test::run_coroutine(get_all_buyer_info_obj(account));
         ASSERT_EQ(buyers.size(), 1u);
         EXPECT_EQ(buyers[0].personal_id, "110101199001011234");
         EXPECT_TRUE(buyers[0].isBuyerValid);
       },
       "GET", FakeShowPaths::kBuyers, {}, {}},
      {"get_token: count is the text 1", [&] { EXPECT_EQ(test::run_coroutine(order(101, account).get_token())["token"], FakeShowPaths::kOrderToken); },
       "POST", FakeShowPaths::kToken, {},
       {{"count", "1"}, {"order_type", "1"}, {"project_id", "101"}, {"screen_id", "501"}, {"sku_id", "9001"},
        {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"create_order: name and phone for a project without identity rule",
       [&] { test::run_coroutine(order(102, account).create_order()); }, "POST", FakeShowPaths::kOrder,
       {{"project_id", "102"}},
       {{"count", "1"}, {"order_type", "1"}, {"pay_money", "38000"}, {"project_id", "102"}, {"screen_id", "501"},
        {"sku_id", "9001"}, {"timestamp", "*"}, {"token", FakeShowPaths::kOrderToken}, {"deviceId", "*"},
        {"clickPosition", "*"}, {"buyer", "张三"}, {"tel", "13800001111"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"create_order: the buyer record for one identity per person",
       [&] { test::run_coroutine(order(101, account).create_order()); }, "POST", FakeShowPaths::kOrder,
       {{"project_id", "101"}},
       {{"count", "1"}, {"order_type", "1"}, {"pay_money", "38000"}, {"project_id", "101"}, {"screen_id", "501"},
        {"sku_id", "9001"}, {"timestamp", "*"}, {"token", FakeShowPaths::kOrderToken}, {"deviceId", "*"},
        {"clickPosition", "*"}, {"buyer_info", "*"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
      {"create_order: one identity per order", [&] { test::run_coroutine(order(103, account).create_order()); },
       "POST", FakeShowPaths::kOrder, {{"project_id", "103"}},
       {{"count", "1"}, {"order_type", "1"}, {"pay_money", "38000"}, {"project_id", "103"}, {"screen_id", "501"},
        {"sku_id", "9001"}, {"timestamp", "*"}, {"token", FakeShowPaths::kOrderToken}, {"deviceId", "*"},
        {"clickPosition", "*"}, {"buyer_info", "*"}, {"csrf", "jct"}, {"csrf_token", "jct"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    row.call();
    const auto sent = site.requests_to(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    for (const auto& [k, v] : row.query) EXPECT_EQ(sent[0].param(k), v) << k;
    FormFields form = test::form_fields(sent[0]);
    for (std::size_t i = 0; i < form.size() && i < row.form.size(); ++i) {
      if (row.form[i].second == "*") form[i].second = "*";
    }
    EXPECT_EQ(form, row.form);
  }
  // The project is read without the account; an order reads it again after the token.
  EXPECT_EQ(site.requests_to(FakeShowPaths::kProject).at(0).cookies.at("SESSDATA"), "");
  EXPECT_EQ(site.requests_to(FakeShowPaths::kToken).size(), 1u);
  EXPECT_EQ(site.requests_to(FakeShowPaths::kProject).size(), 1u);
}

TEST_F(ShowTest, OrderPayloadTextsUseTheSpacedAsciiForm) {
  test::run_coroutine(order(101, account).create_order());
  const auto sent = site.requests_to(FakeShowPaths::kOrder).at(0);
  const std::string buyer_info = sent.param("buyer_info");
  EXPECT_TRUE(buyer_info.starts_with(R"([{"id": 77, "uid": 7, )")) << buyer_info;
  EXPECT_NE(buyer_info.find(R"("name": "\u5f20\u4e09")"), std::string::npos) << buyer_info;
  EXPECT_NE(buyer_info.find(R"("isBuyerInfoVerified": true, "isBuyerValid": true}])"), std::string::npos);
  Json expected = kBuyer;
  expected["isBuyerInfoVerified"] = true;
  expected["isBuyerValid"] = true;
  EXPECT_EQ(Json::parse(buyer_info), Json::array({expected}));
  EXPECT_EQ(sent.form.count("buyer"), 0u);
  EXPECT_EQ(sent.form.count("tel"), 0u);

  EXPECT_TRUE(is_device_id(sent.param("deviceId"))) << sent.param("deviceId");
  const std::string click = sent.param("clickPosition");
  EXPECT_NE(click.find(", \"y\": "), std::string::npos) << click;
  const Json position = Json::parse(click);
  EXPECT_EQ(position.size(), 4u);
  EXPECT_EQ(position.begin().key(), "x");
  EXPECT_LE(std::abs(position["origin"].get<std::int64_t>() - std::stoll(sent.param("timestamp"))), 5000);
}

TEST_F(ShowTest, SeededClickPositionsStayInsideTheirBounds) {
  int lowest_x = 2000, highest_x = 0, lowest_y = 2000, highest_y = 0;
  std::int64_t shortest = 100000, longest = 0;
  for (unsigned seed = 0; seed < 2000; ++seed) {
    std::mt19937 rng(seed);
    const Json p = generate_clickPosition(rng);
    const int x = p["x"], y = p["y"];
    const std::int64_t wait = p["now"].get<std::int64_t>() - p["origin"].get<std::int64_t>();
    lowest_x = std::min(lowest_x, x), highest_x = std::max(highest_x, x);
    lowest_y = std::min(lowest_y, y), highest_y = std::max(highest_y, y);
    shortest = std::min(shortest, wait), longest = std::max(longest, wait);
  }
  // Inside the bounds, and both ends of each are reached.
  EXPECT_EQ(lowest_x, 1320);
  EXPECT_EQ(highest_x, 1330);
  EXPECT_EQ(lowest_y, 880);
  EXPECT_EQ(highest_y, 890);
  EXPECT_GE(shortest, 5000);
  EXPECT_LE(longest, 10000);
  EXPECT_LT(shortest, 5100);
  EXPECT_GT(longest, 9900);
}

TEST_F(ShowTest, RefusalsComeBeforeTheOrder) {
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string refusal;
    std::size_t requests;  // requests that reached the shop
  };
  const Row rows[] = {
      {"buyer list without SESSDATA", [] { test::run_coroutine(get_all_buyer_info(Credential())); }, "no sessdata", 0},
      {"token without SESSDATA", [&] { test::run_coroutine(order(101, Credential()).get_token()); }, "no sessdata", 0},
      {"order without SESSDATA", [&] { test::run_coroutine(order(101, Credential()).create_order()); }, "no sessdata",
       0},
      {"order for a project without base-info section",
       [&] { test::run_coroutine(order(104, account).create_order()); },
       "ApiException: 演出项目信息中没有 base_info，无法确定购票人信息的填写方式", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    site.clear_requests();
    EXPECT_EQ(test::refusal_of(row.call), row.refusal);
    EXPECT_EQ(site.requests_to(FakeShowPaths::kToken).size() + site.requests_to(FakeShowPaths::kProject).size() +
                  site.requests_to(FakeShowPaths::kBuyers).size(),
              row.requests);
    EXPECT_EQ(site.count(FakeShowPaths::kOrder), 0u);
  }

  Json unknown = kBuyer;
  unknown["nickname"] = "x";
  EXPECT_EQ(test::refusal_of([&] { buyer_info_from_json(unknown); }), "invalid_argument: BuyerInfo has no field 'nickname'");
  Json partial = kBuyer;
  partial.erase("accountId");
  EXPECT_EQ(test::refusal_of([&] { buyer_info_from_json(partial); }),
            "invalid_argument: BuyerInfo is missing field 'accountId'");
}

TEST_F(ShowTest, TheRequestLogNeverShowsABuyersIdentity) {
  request_log().set_on(true);
  const auto events = request_log().get_on_events();
  request_log().set_on_events({"REQUEST", "RESPONSE", "API_REQUEST", "API_RESPONSE"});
  testing::internal::CaptureStderr();
  test::run_coroutine(get_all_buyer_info(account));
  test::run_coroutine(order(101, account).create_order());
  test::run_coroutine(order(102, account).create_order());
  const std::string log = testing::internal::GetCapturedStderr();
  request_log().set_on_events(events);

  for (const char* secret : {"110101199001011234", "张三", "\\u5f20", "13800001111", "front-secret", "back-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  // Masked the way cookies are: the member stays, its value goes.
  EXPECT_NE(log.find(R"("personal_id":"***")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("buyer":"***")"), std::string::npos) << log;
  EXPECT_NE(log.find("order-token-1"), std::string::npos);  // the rest of the order stays readable
}

}  // namespace
}  // namespace mirawen::vidkit::show
