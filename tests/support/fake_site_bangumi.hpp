#pragma once
// Bangumi seasons and course lessons on the fake site: the season's meta, collective information
// (also the oversea kind, whose site address is unknown and which point_oversea aims at
// "/fake/bangumi/oversea"), episode list and episode play-URL replies, the season index, the course
// meta and list, and bullet-comment XML files (`/<cid>.xml`) for any cid.
//
// The season kSeasonId of media kMediaId lists kEp1 and kEp2, each with its aid, BV id and cid. Its
// information asked for by any other episode id lists that episode too, with kLoneAid and kLoneCid.
// The play-URL reply is the play-URL object alone, as documented: it names no ids. The meta and
// collective replies echo a media id that was sent; otherwise they name kMediaId. The course kCourseSeason has the lessons
// kLesson1 (400 s) and kLesson2 (100 s).

#include "support/entry_overrides.hpp"
#include "support/fake_site.hpp"

#include <cstdint>
#include <string>

namespace mirawen::test {

class FakeBangumiSite {
 public:
  static constexpr std::int64_t kMediaId = 28220;
  static constexpr std::int64_t kSeasonId = 33800;
  static constexpr std::int64_t kEp1 = 330001;
  static constexpr std::int64_t kEp1Aid = 960001;
  static constexpr std::int64_t kEp1Cid = 7700001;
  static constexpr std::int64_t kEp2 = 330002;
  static constexpr std::int64_t kEp2Aid = 960002;
  static constexpr std::int64_t kEp2Cid = 7700002;
  static constexpr std::int64_t kLoneAid = 960009;
  static constexpr std::int64_t kLoneCid = 7700009;

  static constexpr std::int64_t kCourseSeason = 600;
  static constexpr std::int64_t kLesson1 = 6001;
  static constexpr std::int64_t kLesson1Aid = 860001;
  static constexpr std::int64_t kLesson1Cid = 8800001;
  static constexpr std::int64_t kLesson2 = 6002;

  static constexpr const char* kMetaPath = "/pgc/review/user";
  static constexpr const char* kSeasonPath = "/pgc/view/web/season";
  static constexpr const char* kOverseaPath = "/fake/bangumi/oversea";
  static constexpr const char* kSectionPath = "/pgc/web/season/section";
  static constexpr const char* kPlayUrlPath = "/pgc/player/web/playurl";
  static constexpr const char* kIndexPath = "/pgc/season/index/result";
  static constexpr const char* kCourseMetaPath = "/pugv/view/web/season";
  static constexpr const char* kCourseListPath = "/pugv/view/web/ep/list";

  // Registers the routes on `site` (before its first request).
  explicit FakeBangumiSite(FakeSite& site);
  static void point_oversea(EntryOverrides& overrides);
  // The text of the one comment of every XML file: "xml comment " and the cid.
  static std::string xml_comment(std::int64_t cid) { return "xml comment " + std::to_string(cid); }
};

}  // namespace mirawen::test
