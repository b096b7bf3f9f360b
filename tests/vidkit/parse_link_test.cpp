// Links and short names against the fake site: kind, handle and ids per rule, the requests made,
// and links that must end in FAILED or an error.

#include "vidkit/utils/parse_link.hpp"

#include "area_fixture.hpp"
#include "support/fake_site_bangumi.hpp"
#include "utils/json.hpp"
#include "vidkit/article.hpp"
#include "vidkit/audio.hpp"
#include "vidkit/bangumi.hpp"
#include "vidkit/black_room.hpp"
#include "vidkit/channel_series.hpp"
#include "vidkit/cheese.hpp"
#include "vidkit/dynamic.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/favorite_list.hpp"
#include "vidkit/game.hpp"
#include "vidkit/garb.hpp"
#include "vidkit/interactive_video.hpp"
#include "vidkit/live.hpp"
#include "vidkit/manga.hpp"
#include "vidkit/note.hpp"
#include "vidkit/opus.hpp"
#include "vidkit/topic.hpp"
#include "vidkit/user.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/utils/hosts.hpp"
#include "vidkit/utils/request_log.hpp"
#include "vidkit/video.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <random>

namespace mirawen::vidkit {
namespace {

// Derived from the aid, so rows that use either form can expect the same id, 170001.
const std::string kBvid = aid2bvid(170001);

// The id a handle carries (aid for videos, media id for folders); -1 for no handle.
std::int64_t id_of(const LinkHandle& handle) {
  // The lambda is instantiated for each alternative of the variant, and the constexpr branches
  // keep only the call that type supports.
  return std::visit(
      [](const auto& p) -> std::int64_t {
        // Must be tested first: monostate cannot be dereferenced, and the type alias in the other
        // branch does exactly that.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return -1;
        } else {
          using T = std::decay_t<decltype(*p)>;
          const auto& h = p;
          // Videos, like bangumi further down, give their id through a coroutine, so it is run to
          // its end here. A folder without a media id counts as 0, the same value as a kind that
          // is not read.
          if constexpr (std::is_same_v<T, video::Video> || std::is_same_v<T, interactive_video::InteractiveVideo>)
            return test::run_coroutine(h->get_aid());
          else if constexpr (std::is_same_v<T, bangumi::Episode> || std::is_same_v<T, cheese::CheeseVideo>) return h->get_epid();
          else if constexpr (std::is_same_v<T, favorite_list::FavoriteList>) return h->get_media_id().value_or(0);
          else if constexpr (std::is_same_v<T, audio::Audio>) return h->get_auid();
          else if constexpr (std::is_same_v<T, audio::AudioList>) return h->get_amid();
          else if constexpr (std::is_same_v<T, article::Article> || std::is_same_v<T, note::Note>) return h->get_cvid();
          else if constexpr (std::is_same_v<T, article::ArticleList>) return h->get_rlid();
          else if constexpr (std::is_same_v<T, user::User>) return h->get_uid();
          else if constexpr (std::is_same_v<T, channel_series::ChannelSeries>) return h->get_id();
          else if constexpr (std::is_same_v<T, dynamic::Dynamic>) return h->get_dynamic_id();
          else if constexpr (std::is_same_v<T, black_room::BlackRoom>) return h->get_id();
          else if constexpr (std::is_same_v<T, game::Game>) return h->get_game_id();
          else if constexpr (std::is_same_v<T, topic::Topic>) return h->get_topic_id();
          else if constexpr (std::is_same_v<T, manga::Manga>) return h->get_manga_id();
          else if constexpr (std::is_same_v<T, opus::Opus>) return h->get_opus_id();
          else if constexpr (std::is_same_v<T, garb::DLC>) return h->get_act_id();
          else if constexpr (std::is_same_v<T, live::LiveRoom>) return h->room_display_id;
          else if constexpr (std::is_same_v<T, bangumi::Bangumi>) return test::run_coroutine(h->get_media_id());
          else return 0;  // kinds whose id is not read here
        }
      },
      handle);
}

// Whether the handle carries a logged-in credential; nullopt for no handle or one that does not tell
// (an article list keeps its credential to itself).
std::optional<bool> logged_in_handle(const LinkHandle& handle) {
  return std::visit(
      [](const auto& p) -> std::optional<bool> {
        // The requires tests ask whether the type offers credential() as a method or credential as
        // a field, and take whichever compiles. A type with neither yields nullopt, which callers
        // must read as unknown and not as logged out.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) return std::nullopt;
        else if constexpr (requires { p->credential().has_sessdata(); }) return p->credential().has_sessdata();
        else if constexpr (requires { p->credential.has_sessdata(); }) return p->credential.has_sessdata();
        else return std::nullopt;
      },
      handle);
}

// A page of the main host whose initial state is `state`, as the site embeds it.
std::string state_page(const Json& state) {
  // The JSON is followed directly by more script, so a reader has to find where the object ends
  // instead of taking everything up to the closing tag.
  return "<html><body><script>window.__INITIAL_STATE__=" + state.dump() +
         ";(function(){var s;(s=document.currentScript||document.scripts[document.scripts.length-1])"
         ".parentNode.removeChild(s);}());</script></body></html>";
}

// Adds one video information route to the base fixture, because links that name a video have to
// ask for its details before their kind is known.
class ParseLinkTest : public AreaTest {
 protected:
  void SetUp() override {
    AreaTest::SetUp();
    // The video information: 170001 plain, 170002 interactive, 170003 moved to an audio page.
    server.route("GET", "/x/web-interface/view", [](const httplib::Request& req, httplib::Response& res) {
      // The request may name the video by aid or by bvid. Both are brought to the aid, so one
      // handler serves either form.
      const std::int64_t aid = req.has_param("aid") ? std::stoll(req.get_param_value("aid"))
                                                    : bvid2aid(req.get_param_value("bvid"));
      // The flag is 1 for 170002 alone, which turns "AV170002" into an interactive video while
      // 170001 stays a plain one.
      Json data = {{"aid", aid}, {"bvid", aid2bvid(aid)}, {"rights", {{"is_stein_gate", aid == 170002 ? 1 : 0}}}};
      // Only 170003 carries a redirect. The parser follows it and ends at audio 77, although the
      // link named a video.
      if (aid == 170003) data["redirect_url"] = "https://www.bilibili.com/audio/au77";
      res.set_content(Json{{"code", 0}, {"message", "0"}, {"data", data}}.dump(), "application/json");
    });
  }
  // Without a second argument the credential is empty, so the link is parsed as an anonymous
  // caller.
  ParsedLink parse(const std::string& link, Credential cred = {}) { return run(parse_link(link, std::move(cred))); }
};

// One table covers the short names, the rules that read the query and those that read the path.
// Every row is parsed with a logged-in credential, then checked for its kind, its id and whether
// the handle kept that credential.
TEST_F(ParseLinkTest, EveryRuleGivesItsKindAndId) {
  struct Row {
    std::string link;
    ResourceType type;
    std::int64_t id;
    bool carries = true;  // the handle holds the caller's credential
  };
  test::FakeBangumiSite bangumi(server);
  // The parser has to walk from videoSections through the first section's episodes to a bvid. The
  // second page has an empty section list, and must give FAILED instead of an error.
  server.bytes_route("/festival/fest1", state_page({{"videoSections", {{{"episodes", {{{"bvid", kBvid}}}}}}}}),
                     "text/html; charset=utf-8");
  server.bytes_route("/festival/fest2", state_page({{"videoSections", Json::array()}}), "text/html; charset=utf-8");
  // Prefixes match in either case. For favlist links, ctype decides the kind: fid 51 without it
  // and fid 52 with 11 are folders, but fid 53 with 21 is a channel series. The blackroom path and
  // the bvid query match on any host, while /read/cv1 on example.org gives FAILED. A list whose
  // owner is not a number, an unknown video name and a 9000-character path end in FAILED as well,
  // without throwing.
  const std::vector<Row> rows = {
      {"av170001", ResourceType::VIDEO, 170001},
      {kBvid, ResourceType::VIDEO, 170001},
      {"AV170002", ResourceType::INTERACTIVE_VIDEO, 170002},
      {"av170003", ResourceType::AUDIO, 77},  // the video's redirect address, parsed again
      {"ml5", ResourceType::FAVORITE_LIST, 5},
      {"uid12", ResourceType::USER, 12},
      {"cv3", ResourceType::ARTICLE, 3},
      {"au4", ResourceType::AUDIO, 4},
      {"AM6", ResourceType::AUDIO_LIST, 6},
      {"RL9", ResourceType::ARTICLE_LIST, 9},
      {"https://www.bilibili.com/blackroom/ban/31", ResourceType::BLACK_ROOM, 31},
      {"https://example.org/blackroom/ban/32", ResourceType::BLACK_ROOM, 32},  // any host
      {"https://space.bilibili.com/8/channel/collectiondetail?sid=41", ResourceType::CHANNEL_SERIES, 41},
      {"https://space.bilibili.com/8/channel/seriesdetail?sid=42", ResourceType::CHANNEL_SERIES, 42},
      {"https://www.bilibili.com/list/8?sid=43", ResourceType::CHANNEL_SERIES, 43},
      {"https://www.bilibili.com/medialist/play/8?business_id=44", ResourceType::CHANNEL_SERIES, 44},
      {"https://space.bilibili.com/8/favlist?fid=51", ResourceType::FAVORITE_LIST, 51, false},  // never the caller's
      {"https://space.bilibili.com/8/favlist?fid=52&ctype=11", ResourceType::FAVORITE_LIST, 52},
      {"https://space.bilibili.com/8/favlist?fid=53&ctype=21", ResourceType::CHANNEL_SERIES, 53},
      {"https://space.bilibili.com/x/favlist?fid=articles", ResourceType::FAVORITE_LIST, 0},
      {"https://www.biligame.com/detail/?id=61", ResourceType::GAME, 61},
      {"https://www.bilibili.com/v/topic/detail?topic_id=62", ResourceType::TOPIC, 62},
      {"https://example.org/any?bvid=" + kBvid, ResourceType::VIDEO, 170001},
      {"https://www.bilibili.com/festival/fest1", ResourceType::VIDEO, 170001},  // the page's first episode
      {"https://www.bilibili.com/festival/fest2", ResourceType::FAILED, -1},
      {"https://www.bilibili.com/h5/note-app/view?cvid=63", ResourceType::NOTE, 63},
      {"https://www.bilibili.com/video/av170001", ResourceType::VIDEO, 170001},
      {"https://www.bilibili.com/video/" + kBvid + "/?p=2", ResourceType::VIDEO, 170001},
      {"https://www.bilibili.com/bangumi/media/md" + std::to_string(test::FakeBangumiSite::kMediaId), ResourceType::BANGUMI,
       test::FakeBangumiSite::kMediaId},
      {"https://www.bilibili.com/bangumi/play/ep71", ResourceType::EPISODE, 71},
      // A season: the first episode of its list.
      {"https://www.bilibili.com/bangumi/play/ss" + std::to_string(test::FakeBangumiSite::kSeasonId), ResourceType::EPISODE,
       test::FakeBangumiSite::kEp1},
      {"https://www.bilibili.com/medialist/detail/ml72", ResourceType::FAVORITE_LIST, 72},
      {"https://www.bilibili.com/cheese/play/ep73", ResourceType::CHEESE_VIDEO, 73},
      {"https://www.bilibili.com/audio/au74", ResourceType::AUDIO, 74},
      {"https://www.bilibili.com/audio/am75", ResourceType::AUDIO_LIST, 75},
      {"https://www.bilibili.com/read/cv76", ResourceType::ARTICLE, 76},
      {"https://www.bilibili.com/read/readlist/rl77", ResourceType::ARTICLE_LIST, 77},
      {"https://space.bilibili.com/78/dynamic", ResourceType::USER, 78},
      {"https://live.bilibili.com/79", ResourceType::LIVE, 79},
      {"https://t.bilibili.com/80", ResourceType::DYNAMIC, 80},
      {"https://manga.bilibili.com/detail/mc81", ResourceType::MANGA, 81},
      {"https://www.bilibili.com/opus/82", ResourceType::OPUS, 82},
      {"https://www.bilibili.com/blackboard/activity-Mz9T5bO5Q3.html?id=83", ResourceType::DLC, 83},
      {"https:\\\\www.bilibili.com\\read\\cv84", ResourceType::ARTICLE, 84},  // backslashes
      {"  //www.bilibili.com/read/cv85 ", ResourceType::ARTICLE, 85},        // trimmed, scheme added
      {" cv86", ResourceType::FAILED, -1},  // a leading blank defeats the short name
      {"https://www.bilibili.com/list/abc?sid=43", ResourceType::FAILED, -1},
      {"https://www.bilibili.com/", ResourceType::FAILED, -1},
      {"https://www.bilibili.com/video/xx1", ResourceType::FAILED, -1},
      {"https://example.org/read/cv1", ResourceType::FAILED, -1},
      {"https://www.bilibili.com/read/" + std::string(9000, 'a'), ResourceType::FAILED, -1},
  };
  // Logged in for the whole table, so a handle without a login shows that the rule itself dropped
  // the credential.
  const Credential cred = logged_in();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    const ParsedLink got = parse(row.link, cred);
    EXPECT_EQ(value(got.type), value(row.type));
    // An expected id of 0 skips the comparison, as in the row with fid=articles, where the folder
    // is not named by a number.
    if (row.id != 0) EXPECT_EQ(id_of(got.handle), row.id);
    // FAILED rows hold no handle, so the optional is empty and their default carries value is
    // never compared.
    if (const auto carries = logged_in_handle(got.handle)) EXPECT_EQ(*carries, row.carries);
  }
}

// A course season and a bare favlist page name no single item, so the parser asks for the list and
// takes its first entry. Two entries are served each time, so taking the last one would show.
TEST_F(ParseLinkTest, CoursesAndFoldersGiveTheirFirstItem) {
  const auto reply = [](Json data) {
    // data is captured by value because the route keeps the handler after reply has returned.
    return [data](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"code", 0}, {"message", "0"}, {"data", data}}.dump(), "application/json");
    };
  };
  // Both lists are served whatever the query says, so this test does not check that season 40 or
  // user 8 was asked for.
  server.route("GET", "/pugv/view/web/ep/list", reply({{"items", {{{"id", 401}}, {{"id", 402}}}}}));
  server.route("GET", "/x/v3/fav/folder/created/list-all", reply({{"list", {{{"id", 501}}, {{"id", 502}}}}}));
  for (const auto& [link, type, id] : std::vector<std::tuple<std::string, ResourceType, std::int64_t>>{
           {"https://www.bilibili.com/cheese/play/ss40", ResourceType::CHEESE_VIDEO, 401},
           {"https://space.bilibili.com/8/favlist", ResourceType::FAVORITE_LIST, 501}}) {
    SCOPED_TRACE(link);
    const ParsedLink got = parse(link, logged_in());
    EXPECT_EQ(got.type, type);
    EXPECT_EQ(id_of(got.handle), id);
  }
}

// The season reply has no episodes, so the parser turns to the section list, which is empty too.
// With nothing to point at, the link counts as unmatched and does not raise.
TEST_F(ParseLinkTest, ASeasonWithoutEpisodesDoesNotMatch) {
  server.json_route("GET", test::FakeBangumiSite::kSeasonPath, {{"season_id", 5}, {"media_id", 6}, {"episodes", Json::array()}});
  server.json_route("GET", test::FakeBangumiSite::kSectionPath, {{"main_section", {{"episodes", Json::array()}}}});
  EXPECT_EQ(parse("https://www.bilibili.com/bangumi/play/ss5").type, ResourceType::FAILED);
  // Shows that FAILED came after the second lookup, and not from the season reply alone.
  EXPECT_EQ(sent(test::FakeBangumiSite::kSectionPath).size(), 1u);
}

// Covers two promises: the credential reaches the handle from a short name and a full link alike,
// and links that need no lookup cause no traffic.
TEST_F(ParseLinkTest, CredentialFollowsTheRuleAndRequestsStayOnTheSite) {
  const Credential cred = logged_in();
  // Short names other than AV and BV ask nothing.
  for (const char* name : {"ml5", "uid12", "cv3", "au4", "am6", "rl9"}) EXPECT_NE(parse(name, cred).type, ResourceType::FAILED);
  // Has to come before any other parse, since it looks at everything the server has received so
  // far.
  EXPECT_TRUE(server.requests().empty());

  // std::get throws if the variant holds another kind, so these lines also check that the result
  // is an article.
  EXPECT_TRUE(std::get<std::shared_ptr<article::Article>>(parse("cv3", cred).handle)->credential().has_sessdata());
  EXPECT_TRUE(std::get<std::shared_ptr<article::Article>>(parse("https://www.bilibili.com/read/cv3", cred).handle)->credential().has_sessdata());

  // A link to another host requests nothing.
  server.clear_requests();
  // The link points at the fake server's own address. For the parser that is a foreign host, and
  // had it been requested, the fake would have recorded it.
  EXPECT_EQ(parse(server.base_url() + "/read/cv1", cred).type, ResourceType::FAILED);
  EXPECT_TRUE(server.requests().empty());
}

// The short link must be resolved by a request first. The parser then works on the redirect
// target, so the id is 91 and nothing of "s1" remains.
TEST_F(ParseLinkTest, ShortLinksAreFollowed) {
  server.redirect("/s1", "https://www.bilibili.com/read/cv91", 302);
  const ParsedLink got = parse("https://b23.tv/s1");
  EXPECT_EQ(got.type, ResourceType::ARTICLE);
  EXPECT_EQ(id_of(got.handle), 91);
}

// A space link without a user id means the caller's own space, so the parser has to ask the site
// who is logged in.
TEST_F(ParseLinkTest, OwnSpaceNeedsALogin) {
  server.route("GET", "/x/space/myinfo", [](const httplib::Request& req, httplib::Response& res) {
    // The reply depends on the cookie: with the session value it names mid 7, and without it the
    // handler returns code -101.
    const bool in = req.has_header("Cookie") && req.get_header_value("Cookie").find("SESSDATA=s") != std::string::npos;
    res.set_content(in ? Json{{"code", 0}, {"message", "0"}, {"data", {{"mid", 7}}}}.dump()
                       : Json{{"code", -101}, {"message", "账号未登录"}, {"data", nullptr}}.dump(),
                    "application/json");
  });
  const ParsedLink own = parse("https://space.bilibili.com", logged_in());
  EXPECT_EQ(own.type, ResourceType::USER);
  EXPECT_EQ(id_of(own.handle), 7);
  // The not-logged-in reply must become FAILED here rather than reach the caller as an exception.
  EXPECT_EQ(parse("https://space.bilibili.com/").type, ResourceType::FAILED);
  EXPECT_EQ(parse("https://www.bilibili.com/").type, ResourceType::FAILED);
}

// These links match a rule by their start but carry an unusable id, which raises instead of giving
// FAILED. "avatar" begins like an aid, the twenty-digit cv exceeds 64 bits, and "cv12x" has a
// letter after its number, so a partly read number is not accepted.
TEST_F(ParseLinkTest, BadNumbersAndIdsRaise) {
  for (const std::string link : {"avatar", "bv1xx411c7mD", "cv99999999999999999999", "https://t.bilibili.com/abc",
                                 "https://www.bilibili.com/read/cv12x"}) {
    SCOPED_TRACE(link);
    EXPECT_THROW(parse(link), ApiException);
  }
}

// The article parser hands the target of each empty anchor to the link parser and turns the kinds
// it knows into cards. The fourth anchor uses a short name instead of an address, which works the
// same way.
TEST_F(ParseLinkTest, ArticlesTurnBareLinksIntoCards) {
  const std::string html = "<p><a href=\"https://www.bilibili.com/video/" + kBvid +
                           "\"></a><a href=\"https://www.bilibili.com/audio/au5\"></a>"
                           "<a href=\"https://live.bilibili.com/6\"></a><a href=\"cv7\"></a>"
                           "<a href=\"https://www.bilibili.com/opus/8\"></a></p>";
  const article::NodeList nodes = run(article::parse_content(html));
  // The single paragraph is the only top-level node; the cards are its children, in document
  // order.
  ASSERT_EQ(nodes.size(), 1u);
  const Json children = nodes[0]->json().at("children");
  ASSERT_EQ(children.size(), 4u);  // the opus link has no card
  // Each kind of card names its id differently. The video's bvid has been turned into its aid,
  // while the others keep the number from their link.
  EXPECT_EQ(children[0].at("aid"), 170001);
  EXPECT_EQ(children[1].at("auid"), 5);
  EXPECT_EQ(children[2].at("room_id"), 6);
  EXPECT_EQ(children[3].at("cvid"), 7);
}

// Random edits to valid links must end in a parsed pair or in one of the exceptions listed below.
// Anything else escapes the loop and fails the test.
TEST_F(ParseLinkTest, MutatedLinksEndInAPairOrAnError) {
  // The seeds span rules with different lookups: a video, a query rule, a path rule, a redirecting
  // short link, a bare BV id, a live room and a foreign host.
  const std::vector<std::string> seeds = {"https://www.bilibili.com/video/av170001", "https://space.bilibili.com/8/favlist?fid=51&ctype=21",
                                          "https://www.bilibili.com/read/readlist/rl77", "https://b23.tv/abc", "BV1xx411c7mD",
                                          "https://live.bilibili.com/79", "https://example.org/read/cv1"};
  // Every request must reach the fake; one bound elsewhere is stopped before it is sent.
  struct LeftTheFake {};
  std::vector<std::string> outside;
  std::mutex outside_mutex;
  // The listener runs for each logged request and stops it by throwing. The address is the second
  // positional argument of the event.
  const auto listener = request_log().add_event_listener("REQUEST", [&](const Json& args, const Json&) {
    const std::string url = args.at(1).value("url", "");
    // Site addresses are compared after host mapping, because only the mapped form shows whether
    // the request would reach the fake.
    if (apply_host_map(url).starts_with(server.base_url())) return;
    std::lock_guard lock(outside_mutex);
    // Recorded before the throw, so the final check still sees the address even though the loop
    // swallows the exception.
    outside.push_back(url);
    throw LeftTheFake{};
  });
  // Mostly separators, digits and letters of the known prefixes, so that edits often land close to
  // a rule's edge.
  const std::string alphabet = "/\\?&=:.%#@ 0123456789avbcxlmAVBCX-_";
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run
  // produces the same links and a failure can be repeated.
  std::mt19937 rng(36);
  // 400 rounds over 7 seeds give the first seed 58 turns and the others 57.
  for (int i = 0; i < 400; ++i) {
    std::string link = seeds[i % seeds.size()];
    // Hosts stay as they are: an unmapped site host would be looked up for real.
    const std::size_t scheme = link.find("://");
    const std::size_t fixed = scheme == std::string::npos ? 0 : link.find('/', scheme + 3);
    for (int m = 0; m < 3; ++m) {
      // The added 1 lets the position equal the length, which is right for an insertion at the
      // end; erasing and replacing skip that case. Since edits stay at or after fixed, the link
      // never becomes shorter than fixed and the divisor is at least 1.
      const std::size_t at = fixed + rng() % (link.size() - fixed + 1);
      switch (rng() % 3) {
        case 0: link.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < link.size()) link.erase(at, 1); break;
        default: if (at < link.size()) link[at] = alphabet[rng() % alphabet.size()];
      }
    }
    try {
      (void)parse(link);
    } catch (const ApiException&) {  // a transport failure off the fake site is no ApiException
    } catch (const std::out_of_range&) {  // a malformed BV id
    } catch (const LeftTheFake&) {
    }
  }
  // The listener refers to locals of this test, so it must be gone before they are destroyed.
  request_log().remove_event_listener("REQUEST", listener);
  // front() is evaluated only when the check fails, that is, when the list has at least one entry.
  EXPECT_TRUE(outside.empty()) << outside.front();
}

}  // namespace
}  // namespace mirawen::vidkit
