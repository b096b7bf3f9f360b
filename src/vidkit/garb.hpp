#pragma once
// The decoration shop: decorations (`Garb`: themes, avatar pendants, dynamic cards) named by an
// item id, and decoration collections (`DLC`: lottery-style card sets) named by an activity id and
// carrying a lottery id. Every request carries the query `csrf` (empty without bili_jct); nothing
// is checked beforehand.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mirawen::vidkit::garb {

// The kind listed by the shop; info() gives its group and part.
enum class GarbType { GARB, PENDANT, CARD };
struct GarbTypeInfo {
  int group_id;
  int part_id;
};
GarbTypeInfo info(GarbType v);

enum class GarbSortType { DEFAULT = 0, SELL = 1, LATEST = 2 };

class DLC {
 public:
  // Takes over a lottery id already recorded (and not 0) for `act_id` by a search or a listing.
  explicit DLC(std::int64_t act_id, Credential credential = {});

  std::int64_t get_act_id() const { return act_id_; }
  // Makes the handle afresh for `act_id`, keeping the credential.
  void set_act_id(std::int64_t act_id);
  const Credential& credential() const { return credential_; }

  // The basic information, asked once per handle; it sets the lottery id from the first entry of
  // its `lottery_list`.
  awaitable<Json> get_info();
  awaitable<std::int64_t> get_lottery_id();
  awaitable<Json> get_detail();

 private:
  std::int64_t act_id_;
  std::optional<std::int64_t> lottery_id_;
  std::shared_ptr<const Json> info_;
  Credential credential_;
};

class Garb {
 public:
  explicit Garb(std::int64_t item_id, Credential credential = {})
      : item_id_(item_id), credential_(std::move(credential)) {}

  std::int64_t get_item_id() const { return item_id_; }
  void set_item_id(std::int64_t item_id) { item_id_ = item_id; }
  const Credential& credential() const { return credential_; }

  awaitable<Json> get_detail();

 private:
  std::int64_t item_id_;
  Credential credential_;
};

// A result entry as a handle: a collection (item id 0) with the caller's credential, else a
// decoration without one.
using GarbHandle = std::variant<DLC, Garb>;
using GarbEntries = std::vector<std::pair<Json, GarbHandle>>;

awaitable<Json> search_garb_dlc_raw(std::string keyword, int pn = 1, int ps = 20,
                                    std::optional<Credential> credential = std::nullopt);
awaitable<std::vector<GarbHandle>> search_garb_dlc_obj(std::string keyword, int pn = 1, int ps = 20,
                                                       std::optional<Credential> credential = std::nullopt);
awaitable<GarbEntries> search_garb_dlc(std::string keyword, int pn = 1, int ps = 20,
                                       std::optional<Credential> credential = std::nullopt);

awaitable<Json> get_garb_dlc_items_raw(GarbType type_ = GarbType::GARB, GarbSortType sort = GarbSortType::DEFAULT,
                                       int pn = 1, int ps = 20, std::optional<Credential> credential = std::nullopt);
awaitable<std::vector<GarbHandle>> get_garb_dlc_items_obj(GarbType type_ = GarbType::GARB,
                                                          GarbSortType sort = GarbSortType::DEFAULT, int pn = 1,
                                                          int ps = 20,
                                                          std::optional<Credential> credential = std::nullopt);
awaitable<GarbEntries> get_garb_dlc_items(GarbType type_ = GarbType::GARB, GarbSortType sort = GarbSortType::DEFAULT,
                                          int pn = 1, int ps = 20, std::optional<Credential> credential = std::nullopt);

}  // namespace mirawen::vidkit::garb
