// The recognisers behind the engine's slots: Debian's pocketsphinx and a user-installed whisper.cpp.

#include "corvane_bot/asr_pocketsphinx.hpp"
#include "corvane_bot/asr_whisper_cpp.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace mirawen::corvane_bot {
namespace {

namespace fs = std::filesystem;

// Checks two recogniser backends at two levels. The parsers are fed fixed program output and must
// return JSON items with text, start and end in seconds, and a confidence. The backends are then
// run through load and transcribe: pocketsphinx with the installed decoder and its recordings,
// whisper.cpp with a shell script placed first on PATH. Failures are expected as
// std::runtime_error.
const fs::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

ASRLoadOptions in_language(std::string language) {
  ASRLoadOptions o;
  o.language = std::move(language);
  return o;
}

TEST(AsrPocketsphinx, ParsesUtterancesFromTimedOutput) {
  const char* out =
      "and mr john\n"
      "<s> 0.000 0.140 0.999400\n"
      "and(2) 0.150 0.360 0.200000\n"
      "<sil> 0.370 0.400 0.553348\n"
      "mr 0.410 0.620 0.900000\n"
      "[NOISE] 0.630 0.700 0.5\n"
      "john 0.710 1.000 0.700000\n"
      "</s> 1.010 1.080 1.000000\n"
      "\n"
      "<s> 1.500 1.600 1.000000\n"
      "<sil> 1.600 2.000 0.9\n"
      "</s> 2.010 2.080 1.000000\n"
      "young man\n"
      "<s> 3.000 3.100 1.000000\n"
      "young 3.110 3.400 0.800000\n"
      "man 3.410 3.900 0.600000\n";  // the last utterance ends with the output
  Json items = parse_pocketsphinx_output(out);
  // The middle utterance holds only <s>, <sil> and </s>, so it yields no item and three utterances
  // become two.
  ASSERT_EQ(items.size(), 2u) << items.dump();
  EXPECT_EQ(items[0]["text"], "and mr john");
  // Times come from the real words: "and(2)" starts at 0.150 and "john" ends at 1.000, while the
  // <s> and </s> markers around them are ignored.
  EXPECT_DOUBLE_EQ(items[0]["start"].get<double>(), 0.15);
  EXPECT_DOUBLE_EQ(items[0]["end"].get<double>(), 1.0);
  // The mean of the three words is 0.6; counting the [NOISE] line at 0.5 would give 0.575.
  EXPECT_NEAR(items[0]["confidence"].get<double>(), (0.2 + 0.9 + 0.7) / 3, 1e-9);
  EXPECT_EQ(items[1]["text"], "young man");
  EXPECT_DOUBLE_EQ(items[1]["start"].get<double>(), 3.11);
  EXPECT_DOUBLE_EQ(items[1]["end"].get<double>(), 3.9);
  EXPECT_TRUE(parse_pocketsphinx_output("").empty());
}

TEST(AsrPocketsphinx, InstalledForEnglishOnly) {
  PocketsphinxBackend ps;
  EXPECT_TRUE(ps.installed("en"));
  EXPECT_TRUE(ps.installed("en-US"));
  EXPECT_FALSE(ps.installed("zh"));
  EXPECT_FALSE(ps.installed("auto"));
  EXPECT_THROW(ps.load(in_language("zh")), std::runtime_error);
  test::TempDir empty;
  // Both halves are required: first the model folder is empty, then the folder is given but the
  // program cannot be found.
  EXPECT_FALSE(PocketsphinxBackend(empty.path()).installed("en"));
  EXPECT_FALSE(PocketsphinxBackend("/usr/share/pocketsphinx/model/en-us", "no-such-decoder-program").installed("en"));
}

TEST(AsrPocketsphinx, RecognisesARecording) {
  PocketsphinxBackend ps;
  auto model = ps.load(in_language("en"));
  Json items = model->transcribe(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav", {});
  ASSERT_FALSE(items.empty());
  std::string all;
  for (const auto& item : items) {
    all += item["text"].get<std::string>() + " ";
    EXPECT_LT(item["start"].get<double>(), item["end"].get<double>());
    EXPECT_GT(item["confidence"].get<double>(), 0.0);
    EXPECT_LE(item["confidence"].get<double>(), 1.0);
  }
  // Only two words are looked for, so other differences in the decoder's wording do not fail the
  // test.
  EXPECT_NE(all.find("consider"), std::string::npos) << all;
  EXPECT_NE(all.find("power"), std::string::npos) << all;
}

TEST(AsrPocketsphinx, UnreadableAudioIsAnError) {
  test::TempDir dir;
  PocketsphinxBackend ps;
  auto model = ps.load(in_language("en"));
  // Loading does not depend on the recording, so the error appears only at this call.
  EXPECT_THROW(model->transcribe(dir / "missing.wav", {}), std::runtime_error);
}

TEST(AsrWhisperCpp, ParsesFullJsonOutput) {
  // Raw strings do not process escapes, so the invalid UTF-8 bytes are spliced in as ordinary
  // literals. The last token holds the first two bytes of a three-byte character.
  const std::string json = R"({"transcription":[
      {"offsets":{"from":0,"to":2500},"text":" 你好世界",
       "tokens":[{"text":"[_BEG_]","p":0.1},{"text":" 你","p":0.9},{"text":"好世界","p":0.7},{"text":"[_TT_125]","p":0.2}]},
      {"offsets":{"from":2500,"to":4000},"text":" no tokens"},
      {"offsets":{"from":4000,"to":5000},"text":"bad )" "\xff" R"( byte","tokens":[{"text":")" "\xe4\xbd" R"(","p":0.5}]}]})";
  Json items = parse_whisper_cpp_json(json);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_DOUBLE_EQ(items[0]["start"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(items[0]["end"].get<double>(), 2.5);
  EXPECT_EQ(items[0]["text"], " 你好世界");
  // Bracketed marker tokens are left out: (0.9 + 0.7) / 2 = 0.8, where all four tokens would give
  // 0.475.
  EXPECT_NEAR(items[0]["confidence"].get<double>(), 0.8, 1e-9);
  // Without tokens the key is absent, not zero.
  EXPECT_FALSE(items[1].contains("confidence"));
  EXPECT_DOUBLE_EQ(items[2]["confidence"].get<double>(), 0.5);
  EXPECT_EQ(items[2]["text"], "bad \xef\xbf\xbd byte");
  EXPECT_TRUE(parse_whisper_cpp_json(R"({"result":{}})").empty());
  EXPECT_THROW(parse_whisper_cpp_json("not json"), std::runtime_error);
}

// A stand-in for the whisper.cpp program: records its arguments and writes the JSON file.
struct FakeWhisperCli {
  // Declared first because model and path are built from it, and members initialise in declaration
  // order.
  test::TempDir dir;
  fs::path model = dir / "ggml-base.bin";
  test::ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")};

  // The script saves its arguments before any failure exit. Otherwise it takes the value after -of
  // and writes its JSON to that path plus ".json".
  explicit FakeWhisperCli(int exit_code = 0) {
    test::write_file(model, "weights");
    test::write_file(dir / "bin" / "whisper-cli",
                     "#!/bin/sh\n"
                     "echo \"$@\" > '" + (dir / "args").string() + "'\n"
                     "if [ " + std::to_string(exit_code) + " -ne 0 ]; then echo 'error: failed to load model' >&2; exit " +
                         std::to_string(exit_code) + "; fi\n"
                     "while [ $# -gt 0 ]; do if [ \"$1\" = -of ]; then out=\"$2\"; fi; shift; done\n"
                     "printf '%s' '{\"transcription\":[{\"offsets\":{\"from\":1000,\"to\":3000},\"text\":\" hello\","
                     "\"tokens\":[{\"text\":\" hello\",\"p\":0.9}]}]}' > \"$out.json\"\n");
    fs::permissions(dir / "bin" / "whisper-cli", fs::perms::owner_all);
  }
};

TEST(AsrWhisperCpp, RunsTheProgramWithTheModelFile) {
  FakeWhisperCli fake;
  WhisperCppBackend backend(fake.model, "base");
  EXPECT_TRUE(backend.installed("zh"));
  EXPECT_FALSE(WhisperCppBackend(fake.dir / "ggml-missing.bin", "base").installed("zh"));
  EXPECT_EQ(backend.name(), "base");
  // Zero bytes without a WAV header are enough, since the script never opens the file.
  test::write_file(fake.dir / "a.wav", std::string(64000, '\0'));
  Json items = backend.load(in_language("zh"))->transcribe(fake.dir / "a.wav", {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_DOUBLE_EQ(items[0]["start"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(items[0]["confidence"].get<double>(), 0.9);
  std::string args = test::read_file(fake.dir / "args");
  EXPECT_NE(args.find("-m " + fake.model.string()), std::string::npos) << args;
  EXPECT_NE(args.find("-l zh"), std::string::npos) << args;
  EXPECT_NE(args.find("-f " + (fake.dir / "a.wav").string()), std::string::npos) << args;
  // The script overwrites its argument file on each run, so the next check sees only this call,
  // where an empty language becomes "auto".
  backend.load(in_language(""))->transcribe(fake.dir / "a.wav", {});
  EXPECT_NE(test::read_file(fake.dir / "args").find("-l auto"), std::string::npos);
}

TEST(AsrWhisperCpp, FailureCarriesTheProgramsError) {
  FakeWhisperCli fake(3);
  test::write_file(fake.dir / "a.wav", std::string(64000, '\0'));
  try {
    WhisperCppBackend(fake.model, "base").load(in_language("en"))->transcribe(fake.dir / "a.wav", {});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message must carry what the script wrote to stderr, not just its exit code 3.
    EXPECT_NE(std::string(e.what()).find("failed to load model"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace mirawen::corvane_bot
