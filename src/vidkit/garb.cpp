/*
 * Queries the decoration shop and turns its result entries into Garb or DLC handles. Requests go
 * through call_garb, which adds the csrf field. The raw functions return the reply as it is, the
 * plain ones pair each entry with a handle, and the `_obj` ones keep just the handles. Building
 * handles also records lottery ids in a map shared under a mutex, from which a DLC made later for
 * the same activity starts, sparing it a get_info request.
 */
#include "vidkit/garb.hpp"

#include "vidkit/utils/network.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace mirawen::vidkit::garb {
namespace {

// Collection activity id -> lottery id, met in searches and listings; the process's tasks share it.
std::mutex g_lottery_mutex;
std::map<std::int64_t, std::int64_t> g_dlc_lottery_id;

// The latest sighting wins: an id already stored for the activity is replaced.
void record_lottery_id(std::int64_t act_id, std::int64_t lottery_id) {
  std::lock_guard lock(g_lottery_mutex);
  g_dlc_lottery_id[act_id] = lottery_id;
}

// A stored 0 counts as unknown, so the handle will ask the site instead.
std::optional<std::int64_t> recorded_lottery_id(std::int64_t act_id) {
  std::lock_guard lock(g_lottery_mutex);
  const auto found = g_dlc_lottery_id.find(act_id);
  if (found == g_dlc_lottery_id.end() || found->second == 0) return std::nullopt;
  return found->second;
}

// The site writes these ids as numbers or as decimal texts.
std::int64_t integer_value(const Json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

std::string csrf_of(const Credential& credential) { return credential.bili_jct.value_or(""); }

// The credential is held by reference across the await, so it must outlive the call. Callers pass
// a member, or a temporary that lives until their co_await expression ends.
awaitable<Json> call_garb(std::string entry, Json params, const Credential& credential) {
  params["csrf"] = csrf_of(credential);
  co_return co_await call_entry("garb", std::move(entry), std::move(params), nullptr, credential);
}

GarbHandle handle_of(const Json& entry, const Credential& credential) {
  // `properties` is read only for item id 0, whether written as 0 or "0"; a decoration may lack
  // the two dlc fields.
  if (integer_value(entry.at("item_id")) != 0) return Garb(integer_value(entry.at("item_id")));
  const Json& properties = entry.at("properties");
  const std::int64_t act_id = integer_value(properties.at("dlc_act_id"));
  // Must precede the construction below, because the DLC constructor looks the lottery id up in
  // the map.
  record_lottery_id(act_id, integer_value(properties.at("dlc_lottery_id")));
  return DLC(act_id, credential);
}

GarbEntries entries_of(const Json& reply, const Credential& credential) {
  GarbEntries out;
  for (const auto& entry : reply.at("list")) out.emplace_back(entry, handle_of(entry, credential));
  return out;
}

// Takes the entries by value so that the handles can be moved out; their order is kept.
std::vector<GarbHandle> handles_of(GarbEntries entries) {
  std::vector<GarbHandle> out;
  for (auto& [entry, handle] : entries) out.push_back(std::move(handle));
  return out;
}

}  // namespace

// CARD, for example, is listed with `group_id` 5 and `part_id` 2. A value outside the enumerators
// is treated like GARB.
GarbTypeInfo info(GarbType v) {
  switch (v) {
    case GarbType::GARB: return {0, 6};
    case GarbType::PENDANT: return {22, 1};
    case GarbType::CARD: return {5, 2};
  }
  return {0, 6};
}

DLC::DLC(std::int64_t act_id, Credential credential)
    : act_id_(act_id), lottery_id_(recorded_lottery_id(act_id)), credential_(std::move(credential)) {}

// The new handle is complete before it is assigned, so the moved credential comes back with it.
// The kept information is dropped and the lottery id looked up again for the new activity.
void DLC::set_act_id(std::int64_t act_id) { *this = DLC(act_id, std::move(credential_)); }

// Once info_ is set, no further request is made. Copies of the handle share the kept reply, and
// callers receive their own copy of the JSON.
awaitable<Json> DLC::get_info() {
  if (!info_) {
    Json reply = co_await call_garb("dlc.basic", {{"act_id", act_id_}}, credential_);
    // An empty lottery list fails here, before the reply is kept.
    lottery_id_ = integer_value(reply.at("lottery_list").at(0).at("lottery_id"));
    info_ = std::make_shared<const Json>(std::move(reply));
  }
  co_return *info_;
}

// get_info either sets the id or throws, so the dereference below finds a value. If the site
// itself gave 0, that 0 is returned.
awaitable<std::int64_t> DLC::get_lottery_id() {
  if (!lottery_id_ || *lottery_id_ == 0) co_await get_info();
  co_return *lottery_id_;
}

// May cost two requests: one for a lottery id not yet known, then the detail itself.
awaitable<Json> DLC::get_detail() {
  const std::int64_t lottery_id = co_await get_lottery_id();
  co_return co_await call_garb("dlc.detail", {{"act_id", act_id_}, {"lottery_id", lottery_id}}, credential_);
}

awaitable<Json> Garb::get_detail() { co_return co_await call_garb("garb.detail", {{"item_id", item_id_}}, credential_); }

awaitable<Json> search_garb_dlc_raw(std::string keyword, int pn, int ps, std::optional<Credential> credential) {
  co_return co_await call_garb("common.search", {{"keyword", keyword}, {"pn", pn}, {"ps", ps}},
                               credential.value_or(Credential{}));
}

// Goes through search_garb_dlc and not the raw search, so lottery ids are recorded here too.
awaitable<std::vector<GarbHandle>> search_garb_dlc_obj(std::string keyword, int pn, int ps,
                                                       std::optional<Credential> credential) {
  co_return handles_of(co_await search_garb_dlc(std::move(keyword), pn, ps, std::move(credential)));
}

awaitable<GarbEntries> search_garb_dlc(std::string keyword, int pn, int ps, std::optional<Credential> credential) {
  // Resolved once, since both the request and the DLC handles need the same credential.
  const Credential caller = credential.value_or(Credential{});
  co_return entries_of(co_await search_garb_dlc_raw(std::move(keyword), pn, ps, caller), caller);
}

// Returns the listing untouched: no handles are made and no lottery ids recorded.
awaitable<Json> get_garb_dlc_items_raw(GarbType type_, GarbSortType sort, int pn, int ps,
                                       std::optional<Credential> credential) {
  const GarbTypeInfo kind = info(type_);
  co_return co_await call_garb("common.list",
                               {{"sort_type", static_cast<int>(sort)},
                                {"pn", pn},
                                {"ps", ps},
                                {"group_id", kind.group_id},
                                {"part_id", kind.part_id}},
                               credential.value_or(Credential{}));
}

awaitable<std::vector<GarbHandle>> get_garb_dlc_items_obj(GarbType type_, GarbSortType sort, int pn, int ps,
                                                          std::optional<Credential> credential) {
  co_return handles_of(co_await get_garb_dlc_items(type_, sort, pn, ps, std::move(credential)));
}

// Any malformed entry makes the whole call throw, because handle_of reads its fields with at().
awaitable<GarbEntries> get_garb_dlc_items(GarbType type_, GarbSortType sort, int pn, int ps,
                                          std::optional<Credential> credential) {
  const Credential caller = credential.value_or(Credential{});
  co_return entries_of(co_await get_garb_dlc_items_raw(type_, sort, pn, ps, caller), caller);
}

}  // namespace mirawen::vidkit::garb
