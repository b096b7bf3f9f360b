/*
 * Answers the bangumi and course routes from constants and request parameters alone. Small
 * builders make the episode and lesson objects, and several routes reuse them, so the season
 * information and the section list agree on ids. The handlers capture nothing, which means the
 * routes keep working without the FakeBangumiSite object. Replies go out in the site's envelope
 * with code 0, except for the comment XML, which is sent as it is.
 */
#include "support/fake_site_bangumi.hpp"

#include "vidkit/utils/aid_bvid.hpp"

#include <nlohmann/json.hpp>

namespace mirawen::test {
namespace {

using B = FakeBangumiSite;

void answer(httplib::Response& res, const Json& data) {
  res.set_content(FakeSite::envelope(0, "0", data), "application/json");
}

// Gives the id back as a JSON number, not as the text it arrived in; a media_id that is present
// must therefore be numeric.
Json media_id_of(const httplib::Request& req) {
  return req.has_param("media_id") ? Json(std::stoll(req.get_param_value("media_id"))) : Json(B::kMediaId);
}

// The BV id is computed from the aid, so the two cannot drift apart when a constant changes.
Json episode(std::int64_t id, std::int64_t aid, std::int64_t cid) {
  return {{"id", id}, {"aid", aid}, {"bvid", vidkit::aid2bvid(aid)}, {"cid", cid}, {"title", std::to_string(id)}};
}

Json season_episodes() { return Json::array({episode(B::kEp1, B::kEp1Aid, B::kEp1Cid), episode(B::kEp2, B::kEp2Aid, B::kEp2Cid)}); }

Json lesson(std::int64_t id, std::int64_t aid, std::int64_t cid, int duration) {
  return {{"id", id}, {"aid", aid}, {"cid", cid}, {"duration", duration}, {"title", "第" + std::to_string(id) + "课"}};
}

// Shared by the course meta and the course list, which name the same array `episodes` and `items`.
Json lessons() {
  return Json::array({lesson(B::kLesson1, B::kLesson1Aid, B::kLesson1Cid, 400), lesson(B::kLesson2, 860002, 8800002, 100)});
}

}  // namespace

FakeBangumiSite::FakeBangumiSite(FakeSite& site) {
  site.route("GET", kMetaPath, [](const httplib::Request& req, httplib::Response& res) {
    answer(res, {{"media", {{"media_id", media_id_of(req)}, {"season_id", kSeasonId}, {"title", "番"}}}});
  });
  site.route("GET", kSeasonPath, [](const httplib::Request& req, httplib::Response& res) {
    // Built anew for each request, so an episode appended below does not show up in later replies.
    Json episodes = season_episodes();
    if (req.has_param("ep_id")) {
      const std::int64_t asked = std::stoll(req.get_param_value("ep_id"));
      // With ep_id 330001 the list keeps its two episodes; with 330050 it gains a third one, with
      // id 330050, aid 960009 and cid 7700009.
      if (asked != kEp1 && asked != kEp2) episodes.push_back(episode(asked, kLoneAid, kLoneCid));
    }
    answer(res, {{"season_id", kSeasonId},
                 {"media_id", media_id_of(req)},
                 {"up_info", {{"mid", 928123}}},
                 {"episodes", episodes},
                 {"section", Json::array()}});
  });
  site.route("GET", kOverseaPath, [](const httplib::Request&, httplib::Response& res) {
    // Episodes here use `ep_id` and `index_title` where the other replies use `id` and `title`.
    // The second one leaves out `index_title` and `index`, so a client also meets an entry without
    // them.
    answer(res, {{"season_id", kSeasonId},
                 {"media_id", kMediaId},
                 {"episodes", Json::array({{{"ep_id", kEp1}, {"index_title", "开端"}, {"index", "1"}, {"aid", kEp1Aid}},
                                           {{"ep_id", kEp2}, {"aid", kEp2Aid}}})}});
  });
  site.route("GET", kSectionPath, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"main_section", {{"episodes", season_episodes()}}}, {"section", Json::array()}});
  });
  site.route("GET", kPlayUrlPath, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"quality", 80}, {"format", "flv"}, {"timelength", 1420000}, {"dash", Json::object()}});
  });
  site.route("GET", kIndexPath, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"list", Json::array()}});
  });
  site.route("GET", kCourseMetaPath, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"season_id", kCourseSeason}, {"title", "课程"}, {"episodes", lessons()}});
  });
  site.route("GET", kCourseListPath, [](const httplib::Request&, httplib::Response& res) {
    answer(res, {{"items", lessons()}});
  });
  // The pattern admits digits alone, so the conversion below gets a number. Going through an
  // integer drops leading zeros: /007.xml carries "xml comment 7".
  site.route("GET", R"(/(\d+)\.xml)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string cid = req.matches[1];
    res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?><i><chatserver>chat.bilibili.com</chatserver>)"
                    R"(<d p="1.5,1,25,16777215,1700000000,0,abcd1234,1,11">)" +
                        xml_comment(std::stoll(cid)) + "</d></i>",
                    "text/xml");
  });
}

void FakeBangumiSite::point_oversea(EntryOverrides& overrides) {
  // Needed before a client asks for the oversea kind, since the route above sits at a path of the
  // fake site's own.
  overrides.point("bangumi", "info.collective_info_oversea", kOverseaPath);
}

}  // namespace mirawen::test
