/*
 * Resets the state on disk before each test and gives tests helpers to plant notes, metadata and
 * index entries and read them back. The members at the end of the class are built before SetUp
 * runs, so the fake model already has an address when SetUp writes the configuration. Files,
 * metadata and the search index are filled separately: writing a note adds neither a metadata row
 * nor an index entry.
 */
#pragma once
// A clean knowledge base and metadata file, and the fake model configured, for every test of the
// knowledge store.

#include "core/config.hpp"
#include "core/globals.hpp"
#include "core/user_data.hpp"
#include "corvane_bot/kb_search.hpp"
#include "services/_services_ai.hpp"
#include "utils/json.hpp"

#include "support/fake_model.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mirawen::knowledge {

class KbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deletes the whole tree, so core must point at a throwaway directory. Neither remove call
    // fails when its path does not exist.
    std::filesystem::remove_all(kb());
    std::filesystem::create_directories(kb());
    std::filesystem::remove(metadata_file());
    services::detail::reset_cooldown_for_tests();
    use_model(fake.api_base());
  }

  static const std::filesystem::path& kb() { return core::FROZEN_KNOWLEDGE_BASE_DIR(); }
  static std::filesystem::path metadata_file() { return core::USER_DATA_DIR() / "knowledge_metadata.json"; }
  static Json metadata() { return Json::parse(test::read_file(metadata_file())); }
  static void put_metadata(const Json& file_index) {
    test::write_file(metadata_file(),
                     Json({{"categories", Json::object()}, {"file_index", file_index}, {"last_updated", ""}}).dump(2));
  }
  // Writes a note "[<bvid>] - <title>.md" into the category folder `dir` ("" for the root).
  static std::filesystem::path note(const std::string& dir, const std::string& bvid, const std::string& title,
                                    const std::string& body = "# note\n") {
    // The same bvid and title give the same file name in any folder, which is how tests plant
    // duplicates: ("a", "BV1O00000002", "双") becomes "a/[BV1O00000002] - 双.md".
    auto path = (dir.empty() ? kb() : kb() / dir) / ("[" + bvid + "] - " + title + ".md");
    test::write_file(path, body);
    return path;
  }
  static Json row(const std::string& bvid, const std::string& title) {
    return {{"bvid", bvid}, {"title", title}, {"added", "2025-01-01T00:00:00.000001"}};
  }
  // Edits the stored configuration, so settings not named here keep their values. ASSERT_TRUE
  // needs a void function, and its failure leaves only this helper, not the calling test.
  static void use_model(const std::string& base) {
    Json cfg = core::load_config();
    cfg["api"]["unified_api_key"] = "sk-test";
    cfg["api"]["unified_base_url"] = base;
    cfg["api"]["model_brain"] = "brain-model";
    ASSERT_TRUE(core::save_config(cfg));
  }
  std::size_t model_calls() const { return fake.model_requests().size(); }
  // Index entries (no model needed) for notes of the knowledge base, and the indexed paths.
  static void index_notes(const std::vector<std::string>& rels) {
    Json entries = Json::array();
    // The size is read before the entry is added, so ids run "0", "1", "2". With bvid and title
    // blank, only the path ties an entry to its note.
    for (const auto& rel : rels) entries.push_back({{"id", std::to_string(entries.size())}, {"bvid", ""}, {"title", ""}, {"path", rel}});
    corvane_bot::shared_kb_search()->import_index({{"version", 2}, {"entries", entries}, {"documents", Json::object()}});
  }
  static std::vector<std::string> indexed_notes() {
    std::vector<std::string> paths;
    const Json index = corvane_bot::shared_kb_search()->index();
    for (const Json& e : index["entries"]) paths.push_back(e["path"]);
    // Makes comparisons independent of index order. Strings sort by UTF-8 bytes, so expected lists
    // must be written in that order.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  test::ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  test::ScopedEnv key{"BILI_AI_API_KEY", std::nullopt}, base{"BILI_AI_BASE_URL", std::nullopt};
  test::ScopedEnv brain{"BILI_AI_MODEL_BRAIN", std::nullopt};
  test::ScopedEnv https{"HTTPS_PROXY", std::nullopt}, http{"HTTP_PROXY", std::nullopt};
  test::FakeModel fake;
};

}  // namespace mirawen::knowledge
