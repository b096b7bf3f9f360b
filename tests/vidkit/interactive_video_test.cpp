// Interactive videos against the fake site: the story graph and its nodes, the owner's story calls,
// and the downloader's four output forms, its failures and a fuzz run over edge-information replies.

#include "vidkit/interactive_video.hpp"

#include "area_fixture.hpp"
#include "support/fake_site_interactive_video.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "vidkit/utils/aid_bvid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace mirawen::vidkit::interactive_video {
namespace {

namespace fs = std::filesystem;
using test::FakeStory;

constexpr const char* kBvid = "BV1xx411c7mD";

// $a is shown and not random, and starts at 1, so the condition $a>=1 holds at the root; the two
// choices of the branching story then turn it into 2 and 0. $r is hidden and, by its type 2,
// random.
Json hidden_vars() {
  return Json::array({{{"name", "好感"}, {"id_v2", "$a"}, {"value", 1}, {"is_show", 1}, {"type", 1}},
                      {{"name", "骰子"}, {"id_v2", "$r"}, {"value", 0}, {"is_show", 0}, {"type", 2}}});
}

// 1 "开始" -> 2 "左边" (cid 5002) and 3 "右边" (also cid 5002); both -> 4 "结局", a leaf.
FakeStory branching_story() {
  // The last argument given to nodes 2 and 3 comes back as jump type 1, while node 1, built
  // without it, reports 2. A null in place of the choices makes a leaf.
  FakeStory s;
  s.nodes[1] = FakeStory::node(1, "开始",
                               {FakeStory::choice(2, 5002, "向左", "$a>=1", "$a=$a+1"),
                                FakeStory::choice(3, 5002, "向右", "", "$a=$a-1")});
  s.nodes[1]["hidden_vars"] = hidden_vars();
  s.nodes[2] = FakeStory::node(2, "左边", Json::array({FakeStory::choice(4, 5004, "继续")}), 1);
  s.nodes[3] = FakeStory::node(3, "右边", Json::array({FakeStory::choice(4, 5004, "继续")}), 1);
  s.nodes[4] = FakeStory::node(4, "结局", nullptr);
  return s;
}

using Events = std::vector<std::pair<std::string, Json>>;

// The listener keeps a reference to the vector, so the vector has to live for as long as the
// source can still emit. Names and data are stored in order of arrival.
void record(AsyncEvent& source, Events& events) {
  source.add_event_listener("__ALL__", [&events](const Json& args, const Json&) {
    events.emplace_back(args[0]["name"].get<std::string>(), args[0]["data"]);
  });
}

// Keeps the order of the events, so an index found in this list also fits the event vector.
std::vector<std::string> names(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

// The members of a ZIP archive and their contents.
std::map<std::string, std::string> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // Not an ASSERT, because that needs a function returning void; the check below leaves with an
  // empty map instead.
  EXPECT_NE(archive, nullptr) << path;
  std::map<std::string, std::string> out;
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // Each member has to be deflated; one that was merely stored fails here.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string content(st.size, '\0');
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    // The map sorts members by name, so callers compare against an alphabetical list and not
    // against the order in the archive.
    out[st.name] = content;
  }
  // Closes the archive without writing, which suits one opened for reading.
  zip_discard(archive);
  return out;
}

// A package whose only member is "bilivideo.json" holding `content`, deflated.
void write_package(const fs::path& path, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A failed ASSERT leaves this helper alone, and the calling test goes on.
  ASSERT_NE(archive, nullptr);
  // The final 0 leaves the buffer with the caller. libzip reads it when the archive is closed, so
  // the content has to stay alive until then.
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  ASSERT_NE(source, nullptr);
  const zip_int64_t index = zip_file_add(archive, "bilivideo.json", source, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  // Level 9 is the strongest deflate setting; it lets a long run of blanks shrink to a very small
  // archive.
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  // The member is compressed and written here, so most write errors would surface at this call.
  ASSERT_EQ(zip_close(archive), 0);
}

// Returns the keys in the object's own iteration order. The tests use that to fix the order of the
// fields in the written JSON, such as title, cid, sub, vars, which is not alphabetical.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Fixture that adds an interactive story to the fake server of its base class. A test installs a
// story, runs a video or a downloader against it, and then reads the recorded requests and the
// files under dir. The members here are destroyed before the base class, so the story site goes
// before the server it was built on.
class InteractiveVideoTest : public AreaTest {
 protected:
  // Takes its own copy of the story, so later edits to the caller's variable have no effect;
  // changes go through update on the returned reference. Installing again replaces the site and
  // ends the life of that reference.
  test::FakeInteractiveSite& install(FakeStory story) {
    story_site = std::make_unique<test::FakeInteractiveSite>(server, std::move(story));
    return *story_site;
  }

  // Edge-information requests for one node id ("" for the root without an id).
  std::size_t edge_requests(const std::string& edge_id) const {
    const auto all = sent(FakeStory::kEdgeInfo);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const test::RecordedRequest& r) {
      return r.param("edge_id") == edge_id;
    }));
  }

  // Makes a new InteractiveVideo each time, so no graph or node remembered by one downloader
  // reaches the next. With no download function the clips come from the fake site. Three retries
  // mean up to four attempts for a node.
  InteractiveVideoDownloader downloader(std::string out, InteractiveVideoDownloaderMode mode,
                                        DownloadFunction download = {}, int retries = 3) {
    return InteractiveVideoDownloader(std::make_shared<InteractiveVideo>(kBvid), std::move(out), std::move(download),
                                      mode, {}, retries);
  }

  std::unique_ptr<test::FakeInteractiveSite> story_site;
  test::TempDir dir;
};

TEST_F(InteractiveVideoTest, GraphRootChildrenAndVariables) {
  FakeStory story = branching_story();
  // A choice with nothing optional, and a node whose questions are null.
  story.nodes[4] = FakeStory::node(4, "结局", Json::array({{{"id", 5}, {"cid", 5005}, {"condition", ""},
                                                           {"native_action", ""}}}));
  story.nodes[5] = FakeStory::node(5, "尾声", nullptr);
  // Set by hand so that the key is present with a null value.
  story.nodes[5]["edges"]["questions"] = nullptr;
  // Alignment and default flag are set on the choice leading from node 2 to node 4 and on no
  // other, so the 0 and false expected elsewhere are values for missing fields.
  story.nodes[2]["edges"]["questions"][0]["choices"][0]["text_align"] = 3;
  story.nodes[2]["edges"]["questions"][0]["choices"][0]["is_default"] = true;
  auto& site = install(story);

  InteractiveVideo video(kBvid);
  // The closure is a temporary that lives until the end of this whole statement. The coroutine
  // uses its captures through it, so run has to finish the coroutine before it returns.
  run([&]() -> awaitable<void> {
    EXPECT_EQ(co_await video.get_cid(), 5000);
    auto graph = co_await video.get_graph();
    EXPECT_EQ(graph->get_skin()["choice_image"], "https://i0.hdslb.com/skin.png");

    const auto root = co_await graph->get_root_node();
    EXPECT_EQ(root->get_node_id(), 1);
    EXPECT_EQ(root->get_cid(), 5000);
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the failure is
    // recorded and the coroutine left by hand. Without the exit the indexing below could run past
    // the end.
    if (root->get_vars().size() != 2u) co_return ADD_FAILURE() << "root variables";
    EXPECT_EQ(root->get_vars()[0].str(), "好感 1");
    EXPECT_TRUE(root->get_vars()[0].is_show());
    EXPECT_TRUE(root->get_vars()[1].is_random());
    EXPECT_FALSE(root->get_vars()[1].is_show());
    // Asking for the root again has to give the same object and send no further request.
    const auto asked = sent(FakeStory::kEdgeInfo).size();
    EXPECT_EQ(co_await graph->get_root_node(), root);
    EXPECT_EQ(sent(FakeStory::kEdgeInfo).size(), asked);

    // Each child works on its own copy: siblings and the parent keep their values, also when the
    // children are listed again.
    for (int pass = 0; pass < 2; ++pass) {
      const auto children = co_await root->get_children();
      if (children.size() != 2u) co_return ADD_FAILURE() << "children";
      EXPECT_EQ(children[0]->get_node_id(), 2);
      EXPECT_EQ(children[0]->get_cid(), 5002);
      // The action of the choice has been applied to the child's copy: 1 + 1 = 2 on the left, and
      // 1 - 1 = 0 on the right.
      EXPECT_EQ(children[0]->get_vars()[0].get_value(), StoryValue(std::int64_t{2}));
      EXPECT_EQ(children[1]->get_vars()[0].get_value(), StoryValue(std::int64_t{0}));
      // The condition is judged on the values before the action, so it still sees 1, and 1>=1
      // holds. Using the child's own value would show 2 here.
      EXPECT_EQ(children[0]->get_jumping_condition().get_vars()[0].get_value(), StoryValue(std::int64_t{1}));
      EXPECT_TRUE(children[0]->get_jumping_condition().get_result());
      EXPECT_EQ(children[0]->get_jumping_command().get_command(), "$a=$a+1");
      EXPECT_EQ(children[0]->get_self_button().str(), "向左 (20, 20)");
      EXPECT_EQ(children[0]->get_self_button().get_align(), 0);
      EXPECT_FALSE(children[0]->is_default());
      EXPECT_EQ(root->get_vars()[0].get_value(), StoryValue(std::int64_t{1}));
    }
    EXPECT_EQ(co_await root->get_jumping_type(), 2);

    const auto left = (co_await root->get_children())[0];
    const auto end = (co_await left->get_children())[0];
    EXPECT_EQ(end->get_self_button().get_align(), 3);
    EXPECT_TRUE(end->is_default());
    EXPECT_EQ(end->get_vars()[0].get_value(), StoryValue(std::int64_t{2}));  // inherited down the path

    // This choice carries no text, position, alignment or default flag, so the values below are
    // the fallbacks: an empty text, -1 for both coordinates, 0 and false.
    const auto bare = (co_await end->get_children())[0];
    EXPECT_EQ(bare->get_self_button().get_text(), "");
    EXPECT_EQ(bare->get_self_button().get_pos(), std::make_pair(ButtonCoordinate(-1.0), ButtonCoordinate(-1.0)));
    EXPECT_EQ(bare->get_self_button().get_align(), 0);
    EXPECT_FALSE(bare->is_default());
    EXPECT_TRUE((co_await bare->get_children()).empty());
  }());

  // The graph version is asked once, for the first page; every edge request carries it.
  ASSERT_EQ(sent(FakeStory::kPlayer).size(), 1u);
  EXPECT_EQ(sent(FakeStory::kPlayer)[0].param("cid"), "5000");
  // The first edge request is the one for the root, which is why it has no edge id. Using at()
  // turns an empty list into an exception.
  const auto first = sent(FakeStory::kEdgeInfo).at(0);
  EXPECT_EQ(first.param("aid"), std::to_string(bvid2aid(kBvid)));
  EXPECT_EQ(first.param("graph_version"), "77");
  EXPECT_EQ(first.param("platform"), "pc");
  EXPECT_EQ(first.param("portal"), "0");
  EXPECT_EQ(first.param("screen"), "0");
  EXPECT_TRUE(first.query.contains("choices"));
  EXPECT_EQ(first.param("buvid"), test::SiteRequestRoutes::kBuvid3);
  EXPECT_FALSE(first.query.contains("edge_id"));

  // Before the root is known, the placeholder (no variables) lists its children, asked with edge
  // id 0.
  site.update([](FakeStory& s) {
    // The actions refer to $a, which the placeholder does not have, so they are blanked before its
    // children are listed.
    for (auto& c : s.nodes[1]["edges"]["questions"][0]["choices"]) c["native_action"] = "";
  });
  // A new object, because the one above already knows its root.
  InteractiveVideo fresh(kBvid);
  const auto early = run([&]() -> awaitable<std::vector<std::shared_ptr<InteractiveNode>>> {
    co_return co_await (co_await fresh.get_graph())->get_children();
  }());
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[1]->get_node_id(), 3);
  EXPECT_TRUE(early[1]->get_vars().empty());
  // An edge id of 0 is a different request from one without an edge id, which this helper counts
  // under the empty string.
  EXPECT_EQ(edge_requests("0"), 1u);
}

TEST_F(InteractiveVideoTest, OwnerCalls) {
  install(branching_story());
  server.json_route("POST", "/x/stein/mark", Json::object());
  server.json_route("POST", "/x/stein/savestory", {{"saved", true}});
  server.json_route("GET", "/x/stein/videolist", {{"pages", Json::array()}});
  // Points these two calls at the fake server. The replacement entries belong to the process and
  // not to this test, so they are reset at the end.
  detail::override_api_entry_for_tests("interactive_video", "operate.savestory",
                                       {{"url", server.base_url() + "/x/stein/savestory"}, {"method", "POST"}});
  detail::override_api_entry_for_tests("interactive_video", "info.videolist",
                                       {{"url", server.base_url() + "/x/stein/videolist"}, {"method", "GET"}});

  InteractiveVideo anonymous(kBvid);
  // The missing login has to be noticed before anything is sent, which the count of zero on the
  // next line confirms.
  EXPECT_THROW(run(anonymous.mark_score()), CredentialNoSessdataException);
  EXPECT_EQ(sent("/x/stein/mark").size(), 0u);

  InteractiveVideo owner(kBvid, std::nullopt, logged_in());
  run(owner.mark_score(4));
  ASSERT_EQ(sent("/x/stein/mark").size(), 1u);
  EXPECT_EQ(sent("/x/stein/mark")[0].form.find("mark")->second, "4");
  EXPECT_EQ(sent("/x/stein/mark")[0].param("bvid"), kBvid);

  EXPECT_EQ(run(owner.up_submit_story_tree("{\"nodes\":[]}")), Json({{"saved", true}}));
  const auto save = sent("/x/stein/savestory").at(0);
  EXPECT_EQ(save.param("preview"), "0");
  EXPECT_EQ(save.param("data"), "{\"nodes\":[]}");
  // The token comes from the credential made by logged_in. It is sent under this one name, and the
  // csrf_token form field must be absent.
  EXPECT_EQ(save.param("csrf"), "jct");
  EXPECT_FALSE(save.form.contains("csrf_token"));
  EXPECT_EQ(save.header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(save.header("Content-Encoding"), "");
  EXPECT_EQ(save.header("Referer"), "https://member.bilibili.com");
  EXPECT_NE(save.header("User-Agent").find("Edg/131.0.0.0"), std::string::npos);
  EXPECT_EQ(save.header("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(run(owner.up_get_ivideo_pages()), Json({{"pages", Json::array()}}));
  EXPECT_EQ(sent("/x/stein/videolist").at(0).param("bvid"), kBvid);
  detail::reset_api_entry_overrides_for_tests();
}

TEST_F(InteractiveVideoTest, PackageHoldsTheStoryAndEachClipOnce) {
  install(branching_story());
  const fs::path out = dir / "story.ivi";
  auto d = downloader(out.string(), InteractiveVideoDownloaderMode::IVI);
  Events events;
  record(d, events);
  bool folder_seen = false;
  // Looks at the disk while the event is being delivered, because the working folder exists at
  // that moment and is gone after start returns.
  d.add_event_listener("PACKAGING", [&](const Json&, const Json&) {
    folder_seen = fs::exists(dir / "story.tmp" / "ivideo.json");
  });
  run(d.start());

  EXPECT_TRUE(folder_seen);
  EXPECT_FALSE(fs::exists(dir / "story.tmp"));
  const auto members = read_zip(out);
  std::vector<std::string> member_names;
  for (const auto& [name, content] : members) member_names.push_back(name);
  // Eight members: a video and an audio file for each of three clips, and two JSON files. The
  // story has four nodes, but nodes 2 and 3 name the same clip.
  EXPECT_EQ(member_names, (std::vector<std::string>{"5000.audio.mp4", "5000.video.mp4", "5002.audio.mp4",
                                                    "5002.video.mp4", "5004.audio.mp4", "5004.video.mp4",
                                                    "bilivideo.json", "ivideo.json"}));
  EXPECT_EQ(members.at("5002.audio.mp4"), FakeStory::media_body(5002, "audio"));
  EXPECT_EQ(members.at("5004.video.mp4"), FakeStory::media_body(5004, "video"));
  // Nodes 2 and 3 share a clip: it is fetched once.
  EXPECT_EQ(server.count(story_site->media_path(5002, "video")), 1u);
  EXPECT_EQ(server.count(story_site->media_path(5002, "audio")), 1u);

  const std::string& text = members.at("ivideo.json");
  EXPECT_NE(text.find("\\u5f00\\u59cb"), std::string::npos);  // 开始
  EXPECT_EQ(text.find("开始"), std::string::npos);
  EXPECT_NE(text.find("\n  \"1\": {\n    \"title\""), std::string::npos);  // indent 2
  const Json nodes = Json::parse(text);
  EXPECT_EQ(keys(nodes), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(keys(nodes["1"]), (std::vector<std::string>{"title", "cid", "sub", "vars"}));
  EXPECT_EQ(keys(nodes["2"]), (std::vector<std::string>{"title", "cid", "sub"}));
  EXPECT_EQ(keys(nodes["4"]), (std::vector<std::string>{"title", "cid", "sub"}));
  // The stored names differ from the site's: id_v2 becomes id, and is_show and type become the
  // booleans show and random. Node 1 alone has the vars key.
  EXPECT_EQ(nodes["1"]["vars"], Json::parse(R"([{"name":"好感","id":"$a","value":1,"show":true,"random":false},
                                               {"name":"骰子","id":"$r","value":0,"show":false,"random":true}])"));
  EXPECT_EQ(nodes["1"]["title"], "开始");
  EXPECT_EQ(nodes["1"]["cid"], 5000);
  const Json& first = nodes["1"]["sub"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "text", "align", "pos", "condition", "jump_type",
                                                   "is_default", "command"}));
  // The jump type is that of the node offering the choice: 2 for node 1 here, and 1 for node 3
  // below.
  EXPECT_EQ(first, Json::parse(R"({"id":2,"text":"向左","align":0,"pos":[20,20],"condition":"$a>=1","jump_type":2,
                                   "is_default":false,"command":"$a=$a+1"})"));
  EXPECT_EQ(nodes["3"]["sub"][0]["jump_type"], 1);
  EXPECT_EQ(nodes["3"]["cid"], 5002);
  EXPECT_TRUE(nodes["4"]["sub"].empty());

  EXPECT_EQ(get_ivi_file_meta(out.string()), Json({{"bvid", kBvid}, {"title", "互动视频"}, {"root_id", 1}}));
  EXPECT_NE(members.at("bilivideo.json").find("\\u4e92"), std::string::npos);

  const auto seen = names(events);
  EXPECT_EQ(seen.front(), "START");
  EXPECT_EQ(seen.back(), "SUCCESS");
  // One GET for each of the four nodes, one PREPARE_DOWNLOAD for each of the three distinct clips,
  // and a DOWNLOAD_SUCCESS for each of their two files, which makes six.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET"), 4);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PREPARE_DOWNLOAD"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "DOWNLOAD_SUCCESS"), 6);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PACKAGING"), 1);
  EXPECT_EQ(events[1].second, Json::array({{{"title", "开始"}, {"node_id", 1}, {"cid", 5000}}}));
  const auto start = std::find(seen.begin(), seen.end(), "DOWNLOAD_START") - seen.begin();
  EXPECT_EQ(events[start].second[0]["out"], (dir / "story.tmp" / "5000.video.mp4").string());
  // The event just before the first DOWNLOAD_SUCCESS is the last progress report of the first
  // file, so its done and total both have to equal the size of that body.
  const auto last_part = std::find(seen.begin(), seen.end(), "DOWNLOAD_SUCCESS") - seen.begin() - 1;
  EXPECT_EQ(seen[last_part], "DOWNLOAD_PART");
  const Json part = events[last_part].second[0];
  EXPECT_EQ(part["done"], FakeStory::media_body(5000, "video").size());
  EXPECT_EQ(part["total"], part["done"]);
  EXPECT_TRUE(part["time"].is_number_integer());
}

TEST_F(InteractiveVideoTest, OutputPaths) {
  install(branching_story());
  // Creates no files, so the runs using it test the paths alone; a download function of one's own
  // is taken at its word and the package is still written.
  auto noop = [](std::string, std::string) -> awaitable<void> { co_return; };
  const fs::path cwd = fs::current_path();
  // An empty output name is resolved against the working directory. That setting holds for the
  // whole process, so it is put back straight after the run.
  fs::current_path(dir.path());
  run(downloader("", InteractiveVideoDownloaderMode::IVI, noop).start());
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / (std::string(kBvid) + ".ivi")));

  // "story" and "story.ivi" name the same package; a folder "story.tmp" that already exists is
  // neither packed nor removed.
  test::write_file(dir / "story.tmp" / "stray.txt", "not mine");
  std::vector<std::string> outs;
  for (const char* out : {"story", "story.ivi"}) {
    run(downloader((dir / out).string(), InteractiveVideoDownloaderMode::IVI,
                   [&outs](std::string, std::string path) -> awaitable<void> {
                     outs.push_back(path);
                     co_return;
                   })
            .start());
    const auto members = read_zip(dir / "story.ivi");
    EXPECT_FALSE(members.contains("stray.txt"));
    EXPECT_TRUE(members.contains("ivideo.json"));
  }
  EXPECT_EQ(test::read_file(dir / "story.tmp" / "stray.txt"), "not mine");
  // Two runs, each with three clips of two files, call the function twelve times.
  ASSERT_EQ(outs.size(), 12u);
  EXPECT_EQ(fs::path(outs[0]).filename(), "5000.video.mp4");
  EXPECT_EQ(fs::path(outs[1]).filename(), "5000.audio.mp4");
  // The name story.tmp is taken, so the working folder must have another name but still lie beside
  // the package.
  EXPECT_NE(fs::path(outs[0]).parent_path(), dir / "story.tmp");
  EXPECT_EQ(fs::path(outs[0]).parent_path().parent_path(), dir.path());
  // No entry left in the output directory may have .part in its name.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
  }

  // A DOT graph gets its extension once.
  run(downloader((dir / "graph").string(), InteractiveVideoDownloaderMode::DOT_GRAPH).start());
  // A name that already ends in .dot must stay as it is.
  run(downloader((dir / "again.dot").string(), InteractiveVideoDownloaderMode::DOT_GRAPH).start());
  EXPECT_TRUE(fs::exists(dir / "graph.dot"));
  EXPECT_TRUE(fs::exists(dir / "again.dot"));
  EXPECT_FALSE(fs::exists(dir / "again.dot.dot"));
}

TEST_F(InteractiveVideoTest, FolderAndNodeClipModes) {
  FakeStory story = branching_story();
  // The slash, colon, quotes and question mark each become an underscore in the file name. The
  // closing quote and the question mark stand together, which gives the two underscores at the
  // end.
  story.nodes[2]["title"] = "左/右:选\"择\"?";
  // 300 characters of three bytes each make 900 bytes, well over the 255 that common file systems
  // allow for a name.
  story.nodes[4]["title"] = utils::replace_all(std::string(300, 'x'), "x", "长");
  install(story);

  const fs::path folder = dir / "unpacked";
  run(downloader(folder.string(), InteractiveVideoDownloaderMode::NO_PACKAGING).start());
  for (const char* name : {"ivideo.json", "bilivideo.json", "5000.video.mp4", "5002.audio.mp4", "5004.video.mp4"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  // This mode puts clips and JSON files straight into the named folder, with the variables of node
  // 1 in place and no .ivi file beside it.
  EXPECT_EQ(Json::parse(test::read_file(folder / "ivideo.json"))["1"]["vars"].size(), 2u);
  EXPECT_EQ(test::read_file(folder / "5002.video.mp4"), FakeStory::media_body(5002, "video"));
  EXPECT_FALSE(fs::exists(dir / "unpacked.ivi"));

  std::vector<std::pair<std::string, std::string>> got;
  auto d = downloader((dir / "clips").string(), InteractiveVideoDownloaderMode::NODE_VIDEOS,
                      [&got](std::string url, std::string out) -> awaitable<void> {
                        got.emplace_back(url, out);
                        co_return;
                      });
  Events events;
  record(d, events);
  run(d.start());
  EXPECT_TRUE(fs::is_directory(dir / "clips"));
  // Three clips with a video and an audio address each, in that order, so index 3 is the audio of
  // 5002 and index 4 the video of 5004. Node 3 shares clip 5002 and adds no call, so the title in
  // that name is node 2's.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].first, server.base_url() + story_site->media_path(5000, "video"));
  EXPECT_EQ(got[1].first, server.base_url() + story_site->media_path(5000, "audio"));
  EXPECT_EQ(got[0].second, (dir / "clips" / "5000 开始.video.mp4").string());
  EXPECT_EQ(got[3].second, (dir / "clips" / "5002 左_右_选_择__.audio.mp4").string());
  const std::string long_name = fs::path(got[4].second).filename().string();
  EXPECT_LE(long_name.size(), 255u);
  // The title is what gets shortened: the suffix survives whole, and the cut falls between
  // characters, so the name stays valid UTF-8.
  EXPECT_TRUE(long_name.ends_with("长.video.mp4"));
  EXPECT_TRUE(utils::is_valid_utf8(long_name));
  // Without choices, GET names the node itself and no cid.
  EXPECT_EQ(events[1].second, Json::array({{{"title", "开始"}, {"node_id", 1}}}));
}

TEST_F(InteractiveVideoTest, DotGraphOfACyclicStory) {
  FakeStory s;
  s.nodes[1] = FakeStory::node(1, "开始", Json::array({FakeStory::choice(2, 5002, "走", "$a>0", "$a=5")}));
  s.nodes[1]["hidden_vars"] = hidden_vars();
  // The choice back to node 1 closes a cycle, so a walk that did not remember visited nodes would
  // never end. The title holds quotes and a backslash, which need escaping inside a DOT label.
  s.nodes[2] = FakeStory::node(2, "中途 \"引号\" \\", {FakeStory::choice(1, 5000, "回去"),
                                                     FakeStory::choice(3, 5003, "前进", "", "$a=2")});
  s.nodes[3] = FakeStory::node(3, "结局", nullptr);
  install(s);
  run(downloader((dir / "graph").string(), InteractiveVideoDownloaderMode::DOT_GRAPH).start());
  // Edges come first, then node labels, then the variables. An edge with neither condition nor
  // action has no label, as from 2 to 1; one with an action alone keeps an empty first line, as
  // from 2 to 3. The breaks inside labels are real line breaks and not escaped ones.
  EXPECT_EQ(test::read_file(dir / "graph.dot"),
            "digraph {\n"
            "fontname=FangSong\n"
            "node [fontname=FangSong]\n"
            "\t1 -> 2 [label=\"Condition: [$a>0]\nNative Command: [$a=5]\"]\n"
            "\t2 -> 1\n"
            "\t2 -> 3 [label=\"\nNative Command: [$a=2]\"]\n"
            "\t1 [label=\"跳转至 开始\"]\n"
            "\t2 [label=\"中途 \\\"引号\\\" \\\\\"]\n"
            "\t3 [label=\"结局\"]\n"
            "\tlabel=\"Variables: [$a -> 好感 = 1, Normal]\n[$r -> 骰子 = 0, Random]\n\"}");
}

TEST_F(InteractiveVideoTest, RetriesThenGivesUp) {
  FakeStory story = branching_story();
  story.failures[3] = 3;  // three failures: the fourth attempt succeeds
  auto& site = install(story);
  run(downloader((dir / "ok").string(), InteractiveVideoDownloaderMode::NO_PACKAGING).start());
  // One first attempt and three retries.
  EXPECT_EQ(edge_requests("3"), 4u);

  // A fourth failure uses up every attempt, so the same node now ends the run.
  site.update([](FakeStory& s) { s.failures[3] = 4; });
  // Without this the four requests of the first run would be counted again below.
  server.clear_requests();
  auto d = downloader((dir / "broken").string(), InteractiveVideoDownloaderMode::NO_PACKAGING);
  Events events;
  record(d, events);
  try {
    run(d.start());
    ADD_FAILURE() << "no error";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.msg(), "重试达到最大次数");
  }
  EXPECT_EQ(edge_requests("3"), 4u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "FAILED");
  // The event carries the same text as the exception, so a listener learns the reason without
  // catching anything.
  EXPECT_EQ(events.back().second[0]["err"], "重试达到最大次数");

  // An action the evaluator refuses fails the parent's children like a failed fetch.
  site.update([](FakeStory& s) {
    s.failures.clear();
    s.nodes[2]["edges"]["questions"][0]["choices"][0]["native_action"] = "$a=__import__('os')";
  });
  server.clear_requests();
  try {
    run(downloader((dir / "bad").string(), InteractiveVideoDownloaderMode::NO_PACKAGING).start());
    ADD_FAILURE() << "no error";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.msg(), "重试达到最大次数");
  }

  // The DOT graph does not retry.
  site.update([](FakeStory& s) { s.nodes[2] = branching_story().nodes[2]; s.failures[2] = 1; });
  server.clear_requests();
  EXPECT_THROW(run(downloader((dir / "g").string(), InteractiveVideoDownloaderMode::DOT_GRAPH).start()),
               ResponseCodeException);
  EXPECT_EQ(edge_requests("2"), 1u);
}

TEST_F(InteractiveVideoTest, FailedOrAbortedRunsKeepThePreviousPackage) {
  FakeStory story = branching_story();
  // Clip 5004 is the last one fetched, so the run fails after the other clips are complete.
  story.empty_media.insert(5004);
  auto& site = install(story);
  const fs::path out = dir / "story.ivi";
  // Any bytes will do here, since the test reads the file back and does not open it as an archive.
  test::write_file(out, "previous package");

  // An empty clip body is a failed download, not a success.
  auto d = downloader(out.string(), InteractiveVideoDownloaderMode::IVI);
  Events events;
  record(d, events);
  EXPECT_THROW(run(d.start()), ApiException);
  EXPECT_EQ(test::read_file(out), "previous package");
  EXPECT_EQ(events.back().first, "FAILED");
  EXPECT_NE(events.back().second[0]["err"].get<std::string>().find("下载不完整"), std::string::npos);
  const auto seen = names(events);
  // Four files are the video and audio of clips 5000 and 5002; nothing of 5004 may be reported as
  // a success.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "DOWNLOAD_SUCCESS"), 4);

  // A walk that stops at the node cap fails with its own message.
  site.update([](FakeStory& s) { s.empty_media.clear(); });
  auto capped = downloader(out.string(), InteractiveVideoDownloaderMode::IVI);
  // The story has four nodes, so a cap of two stops the walk halfway, and the message has to name
  // that number.
  capped.set_node_cap_for_tests(2);
  try {
    run(capped.start());
    ADD_FAILURE() << "no error";
  } catch (const ApiException& e) {
    EXPECT_NE(e.msg().find("剧情节点超过 2 个"), std::string::npos) << e.msg();
  }
  EXPECT_EQ(test::read_file(out), "previous package");

  // Aborted while a clip downloads: the run ends quietly.
  auto aborted = downloader(out.string(), InteractiveVideoDownloaderMode::IVI);
  Events running;
  record(aborted, running);
  run([&aborted]() -> awaitable<void> {
    // The executor is fetched inside the coroutine, so the abort is started on the same loop that
    // runs the download.
    auto ex = co_await boost::asio::this_coro::executor;
    aborted.add_event_listener("DOWNLOAD_START", [&aborted, ex](const Json&, const Json&) {
      // The listener is a plain function and cannot await, so the abort is started as a coroutine
      // of its own while start is still busy with the clip.
      boost::asio::co_spawn(ex, aborted.abort(), boost::asio::detached);
    });
    // Returns normally after the abort; an exception here would fail the test.
    co_await aborted.start();
  }());
  const auto aborted_names = names(running);
  EXPECT_EQ(std::count(aborted_names.begin(), aborted_names.end(), "ABORTED"), 1);
  EXPECT_EQ(std::count(aborted_names.begin(), aborted_names.end(), "FAILED"), 0);
  EXPECT_EQ(std::count(aborted_names.begin(), aborted_names.end(), "SUCCESS"), 0);
  EXPECT_EQ(test::read_file(out), "previous package");

  // Abort with nothing running.
  auto idle = downloader(out.string(), InteractiveVideoDownloaderMode::IVI);
  Events idle_events;
  record(idle, idle_events);
  run(idle.abort());
  ASSERT_EQ(names(idle_events), std::vector<std::string>{"ABORTED"});
  // The event still carries one argument, which is null.
  EXPECT_EQ(idle_events[0].second, Json::array({nullptr}));
}

// Random story graphs (cycles, self-loops, shared clips) with random damage: questions set to
// null, members missing or of the wrong type, texts the evaluator refuses. Every run ends in
// success or in an error raised after FAILED, never in a crash.
TEST_F(InteractiveVideoTest, FuzzedEdgeInfoReplies) {
  auto& site = install(branching_story());
  // A fixed seed makes the test repeat the same stories from one run to the next, so a failing
  // round can be found again.
  std::mt19937 rng(35);
  const std::vector<std::string> texts = {"", "$a>0", "$a=$a+1", "$a=", "$a=1;", "$b==1||!$a", "1//2", "$a=$a*2"};
  // Gives 0 to n - 1; n has to be above zero.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int failed = 0, succeeded = 0;
  for (int round = 0; round < 30; ++round) {
    const int count = 1 + pick(6);
    FakeStory s;
    for (int id = 1; id <= count; ++id) {
      Json choices = Json::array();
      for (int c = pick(3); c > 0; --c) {
        // Targets stay between 1 and count, so a choice always leads to a node that exists,
        // possibly to itself or back to an earlier one.
        const int to = 1 + pick(count);
        // The 8 has to match the number of entries in texts; a larger value would index past the
        // end. Three clip ids for up to six nodes make shared clips common.
        choices.push_back(FakeStory::choice(to, 5000 + pick(3), "选项", texts[pick(8)], texts[pick(8)]));
      }
      Json node = FakeStory::node(id, "节点" + std::to_string(id), pick(4) == 0 ? Json(nullptr) : choices);
      // Checks for the key first, because operator[] would add it to a node without one, and a
      // node without choices has no first entry to damage.
      if (node["edges"].contains("questions") && !choices.empty()) {
        Json& first = node["edges"]["questions"][0]["choices"][0];
        if (pick(12) == 0) first.erase("cid");
        if (pick(12) == 0) first["option"] = 7;
      }
      // The later damage may overwrite the earlier one, so a node can lose its changed choice
      // again.
      if (pick(5) == 0) node["edges"]["questions"] = nullptr;
      if (pick(12) == 0) node["edges"]["questions"] = Json::array();
      if (pick(12) == 0) node.erase("title");
      if (pick(12) == 0) node.erase("edge_id");
      // The variables sit on node 1, and in about one round in eight a plain string stands where
      // the list belongs.
      if (id == 1) node["hidden_vars"] = pick(8) == 0 ? Json("vars") : hidden_vars();
      s.nodes[id] = node;
    }
    // Replaces the nodes alone; the other settings of the installed story stay.
    site.update([&s](FakeStory& story) { story.nodes = s.nodes; });
    for (auto mode : {InteractiveVideoDownloaderMode::DOT_GRAPH, InteractiveVideoDownloaderMode::NO_PACKAGING}) {
      // No retries, so a damaged node fails at once. Both modes use the same base name, but the
      // graph goes to a file ending in .dot and the other to a folder.
      auto d = downloader((dir / ("f" + std::to_string(round))).string(), mode,
                          [](std::string, std::string) -> awaitable<void> { co_return; }, 0);
      // Above the six nodes a round can have, so it bounds a walk that fails to end.
      d.set_node_cap_for_tests(40);
      Events events;
      record(d, events);
      try {
        run(d.start());
        ++succeeded;
        EXPECT_EQ(events.back().first, "SUCCESS");
      } catch (const std::exception&) {
        ++failed;
        // Whatever the type of the exception, FAILED has to be the last event before it reaches
        // the caller.
        EXPECT_EQ(events.back().first, "FAILED");
      }
    }
  }
  // Both outcomes have to occur, or the rounds would have tested one path alone.
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

TEST(InteractivePackage, AnOversizedDescriptionIsRefusedUnread) {
  test::TempDir dir;
  const Json description = {{"bvid", kBvid}, {"title", "互动视频"}, {"root_id", 1}};
  // Blanks before the JSON keep it valid: only the size tells this member from a real one.
  const struct {
    const char* name;
    // The second row gives 1,048,576 - 100 = 1,048,476 blanks. The description adds 58 bytes, so
    // the member has 1,048,534 and stays 42 below 1 MiB.
    std::size_t padding;
    bool accepted;
  } rows[] = {{"as the downloader writes it", 0, true},
              {"padded to just under the limit", (1u << 20) - 100, true},
              {"a small archive that inflates to 64 MiB", 64u << 20, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one path; write_package truncates, so the previous row's archive is replaced.
    const fs::path package = dir / "story.ivi";
    write_package(package, std::string(row.padding, ' ') + description.dump());
    if (row.accepted) {
      EXPECT_EQ(get_ivi_file_meta(package.string()), description);
      continue;
    }
    // The archive itself is smaller than 1 MiB, so the refusal has to rest on the unpacked size of
    // the member and not on the size of the file.
    EXPECT_LT(fs::file_size(package), 1u << 20);
    try {
      get_ivi_file_meta(package.string());
      ADD_FAILURE() << "read whole";
    } catch (const std::runtime_error& e) {
      // The message has to say that the member is too large, which tells this refusal from a parse
      // error.
      EXPECT_NE(std::string(e.what()).find("过大"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mirawen::vidkit::interactive_video
