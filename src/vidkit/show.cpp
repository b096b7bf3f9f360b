#include "vidkit/show.hpp"

#include "vidkit/exceptions.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/utils.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace mirawen::vidkit::show {
namespace {

struct BuyerField {
  const char* name;
  std::variant<std::int64_t BuyerInfo::*, std::string BuyerInfo::*, bool BuyerInfo::*> member;
};
// In the record's order; the first thirteen are required in a buyer-list entry.
const BuyerField kBuyerFields[] = {
    {"id", &BuyerInfo::id},
    {"uid", &BuyerInfo::uid},
    {"account_channel", &BuyerInfo::account_channel},
    {"personal_id", &BuyerInfo::personal_id},
    {"name", &BuyerInfo::name},
    {"id_card_front", &BuyerInfo::id_card_front},
    {"id_card_back", &BuyerInfo::id_card_back},
    {"is_default", &BuyerInfo::is_default},
    {"tel", &BuyerInfo::tel},
    {"error_code", &BuyerInfo::error_code},
    {"id_type", &BuyerInfo::id_type},
    {"verify_status", &BuyerInfo::verify_status},
    {"accountId", &BuyerInfo::accountId},
    {"isBuyerInfoVerified", &BuyerInfo::isBuyerInfoVerified},
    {"isBuyerValid", &BuyerInfo::isBuyerValid},
};
constexpr std::size_t kRequiredBuyerFields = 13;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool requires_identity_per_buyer(const Json& project) {
  for (const auto& module : project.at("performance_desc").at("list")) {
    if (module.value("module", "") != "base_info") continue;
    for (const auto& detail : module.at("details")) {
      const std::string content = detail.value("content", "");
      if (content.find("一人一证") != std::string::npos || content.find("一单一证") != std::string::npos) return true;
    }
    return false;
  }
  throw ResponseException("演出项目信息中没有 base_info，无法确定购票人信息的填写方式");
}

}  // namespace

BuyerInfo buyer_info_from_json(const Json& entry) {
  BuyerInfo buyer;
  for (const auto& [key, value] : entry.items()) {
    const auto* field = std::find_if(std::begin(kBuyerFields), std::end(kBuyerFields),
                                     [&](const BuyerField& f) { return key == f.name; });
    if (field == std::end(kBuyerFields)) throw std::invalid_argument("BuyerInfo has no field '" + key + "'");
    std::visit([&](auto member) { value.get_to(buyer.*member); }, field->member);
  }
  for (std::size_t i = 0; i < kRequiredBuyerFields; ++i) {
    if (!entry.contains(kBuyerFields[i].name)) {
      throw std::invalid_argument(std::string("BuyerInfo is missing field '") + kBuyerFields[i].name + "'");
    }
  }
  return buyer;
}

Json buyer_info_to_json(const BuyerInfo& buyer) {
  Json out = Json::object();
  for (const auto& field : kBuyerFields) {
    std::visit([&](auto member) { out[field.name] = buyer.*member; }, field.member);
  }
  return out;
}

awaitable<Json> get_project_info(std::int64_t project_id) {
  co_return co_await call_entry("show", "info.get", {{"id", project_id}}, nullptr);
}

awaitable<std::vector<Session>> get_available_sessions(std::int64_t project_id) {
  const Json project = co_await get_project_info(project_id);
  std::vector<Session> sessions;
  for (const auto& screen : project.at("screen_list")) {
    Session session{.id = screen.at("id").get<std::int64_t>(),
                    .start_time = screen.at("start_time").get<std::int64_t>(),
                    .formatted_time = screen.at("name").get<std::string>(),
                    .ticket_list = {}};
    for (const auto& t : screen.at("ticket_list")) {
      session.ticket_list.push_back({.id = t.at("id").get<std::int64_t>(),
                                     .price = t.at("price").get<std::int64_t>(),
                                     .desc = t.at("desc").get<std::string>(),
                                     .sale_start = t.at("sale_start").get<std::string>(),
                                     .sale_end = t.at("sale_end").get<std::string>()});
    }
    sessions.push_back(std::move(session));
  }
  co_return sessions;
}

awaitable<Json> get_all_buyer_info(Credential credential) {
  co_return co_await call_entry("show", "info.buyer_info", nullptr, nullptr, std::move(credential),
                                CredentialCheck::sessdata);
}

awaitable<std::vector<BuyerInfo>> get_all_buyer_info_obj(Credential credential) {
  const Json reply = co_await get_all_buyer_info(std::move(credential));
  std::vector<BuyerInfo> buyers;
  for (const auto& entry : reply.at("list")) buyers.push_back(buyer_info_from_json(entry));
  co_return buyers;
}

Json generate_clickPosition(std::mt19937& rng) {
  auto draw = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const std::int64_t origin = now_ms();
  const int x = draw(1320, 1330);
  const int y = draw(880, 890);
  return {{"x", x}, {"y", y}, {"origin", origin}, {"now", origin + draw(5000, 10000)}};
}

Json generate_clickPosition() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  return generate_clickPosition(rng);
}

awaitable<Json> OrderTicket::get_token() {
  co_return co_await call_entry("show", "info.token", nullptr,
                                {{"count", "1"},
                                 {"order_type", 1},
                                 {"project_id", project_id},
                                 {"screen_id", session.id},
                                 {"sku_id", ticket.id}},
                                credential, CredentialCheck::sessdata);
}

awaitable<Json> OrderTicket::create_order() {
  const Json token = co_await get_token();
  Json payload = {{"count", 1},
                  {"order_type", 1},
                  {"pay_money", ticket.price},
                  {"project_id", project_id},
                  {"screen_id", session.id},
                  {"sku_id", ticket.id},
                  {"timestamp", now_ms()},
                  {"token", token.at("token")},
                  {"deviceId", get_deviceid("", true)},
                  {"clickPosition", to_json_ascii(generate_clickPosition(), false)}};
  if (requires_identity_per_buyer(co_await get_project_info(project_id))) {
    payload["buyer_info"] = to_json_ascii(Json::array({buyer_info_to_json(target_buyer)}), false);
  } else {
    payload["buyer"] = target_buyer.name;
    payload["tel"] = target_buyer.tel;
  }
  co_return co_await call_entry("show", "operate.order", {{"project_id", project_id}}, std::move(payload), credential);
}

}  // namespace mirawen::vidkit::show
