#pragma once
// Shows: the site's ticket shop. A project (one show) with its sessions and their tickets, the
// buyer identities stored in the account, and an order of one ticket for one buyer. Buyer
// identities are personal data: the request log masks them (see mask_log_data).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mirawen::vidkit::show {

struct Ticket {
  std::int64_t id = 0;  // sent as `sku_id`
  std::int64_t price = 0;
  std::string desc;
  std::string sale_start;
  std::string sale_end;
};

struct Session {
  std::int64_t id = 0;  // sent as `screen_id`
  std::int64_t start_time = 0;
  std::string formatted_time;
  std::vector<Ticket> ticket_list;
};

struct BuyerInfo {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::string account_channel;
  std::string personal_id;
  std::string name;
  std::string id_card_front;
  std::string id_card_back;
  std::int64_t is_default = 0;
  std::string tel;
  std::string error_code;
  std::int64_t id_type = 0;
  std::int64_t verify_status = 0;
  std::int64_t accountId = 0;
  bool isBuyerInfoVerified = true;
  bool isBuyerValid = true;
};

// A buyer-list entry, its members taken by name. Throws std::invalid_argument for a member that
// BuyerInfo lacks or a missing one of the first thirteen fields, nlohmann::json::type_error for a
// value of the wrong kind.
BuyerInfo buyer_info_from_json(const Json& entry);
// All fifteen fields in their order.
Json buyer_info_to_json(const BuyerInfo& buyer);

// The project, read without credential.
awaitable<Json> get_project_info(std::int64_t project_id);
// The project's sessions with their tickets, in the site's order.
awaitable<std::vector<Session>> get_available_sessions(std::int64_t project_id);
// The buyer identities of the account. Requires SESSDATA.
awaitable<Json> get_all_buyer_info(Credential credential);
awaitable<std::vector<BuyerInfo>> get_all_buyer_info_obj(Credential credential);

// {x: 1320..1330, y: 880..890, origin: now in ms, now: origin + 5000..10000}, bounds inclusive.
Json generate_clickPosition(std::mt19937& rng);
Json generate_clickPosition();  // process-wide random source

struct OrderTicket {
  // The order token (`token`). Requires SESSDATA.
  awaitable<Json> get_token();
  // Requests the token, reads the project again and sends the order payload. A project that asks
  // for one identity per person or per order ("一人一证", "一单一证" in its base-info details) gets
  // the whole buyer record in `buyer_info`; others get `buyer` and `tel`. A project without
  // base-info section raises ResponseException.
  awaitable<Json> create_order();

  Credential credential;
  BuyerInfo target_buyer;
  std::int64_t project_id = 0;
  Session session;
  Ticket ticket;
};

}  // namespace mirawen::vidkit::show
