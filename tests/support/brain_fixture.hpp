#pragma once
// The shared fixture of the agent's tests: the agent's files of the test process's user-data
// folder cleared, the configuration aimed at the fake model, the account's cookie file stored, the
// site's hosts mapped to the fake site, waits scaled down, and agents built on a clock the test
// moves with seeded dice. The fake model answers every model role of the agent with a fitting stock
// reply, routed by the role's prompt; issues that add a role append it to stock_model_roles(), and
// add their fake-site routes through `site`.

#include "brain/agent_brain.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include "support/fake_model.hpp"
#include "support/fake_site.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirawen::test {

// now() stands still until the test moves it; sleep() records the wait, moves the clock by it and
// still sleeps the scaled time, so waits are both counted and kept short.
class ManualClock : public brain::AgentClock {
 public:
  explicit ManualClock(brain::TimePoint start);
  brain::TimePoint now() override;
  awaitable<void> sleep(double seconds) override;
  void advance(double seconds);
  std::vector<double> sleeps() const;

 private:
  mutable std::mutex mutex_;
  brain::TimePoint now_;
  std::vector<double> sleeps_;
};

// One model role of the agent: the rule's name, the marker its prompt carries and the stock reply.
struct ModelRole {
  std::string name;
  std::string marker;
  std::string reply;
};
// Every role the agent asks the model in, with its stock reply.
const std::vector<ModelRole>& stock_model_roles();
// A few videos of the fake site's feed; the candidate role picks the first.
const std::vector<std::string>& pool_bvids();

class BrainTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSeed = 37;
  static constexpr const char* kBrainModel = "brain-model";
  static constexpr const char* kVisionModel = "vision-model";

  void SetUp() override;
  void TearDown() override;

  // A new agent on `clock` with seeded dice.
  std::unique_ptr<brain::AgentBrain> make_agent();
  // Changes config.json and loads it into the process's document (the normalisation applies).
  void edit_config(const std::function<void(Json&)>& change);
  // Sets one value of the in-memory document only, past the normalisation of a save.
  void set_live(const std::string& section, const std::string& key, const Json& value);

  // Runs `task` to its end, capturing what it prints into `output` and `errors`.
  template <typename T>
  T run(awaitable<T> task) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      T out = run_coroutine(std::move(task));
      errors = testing::internal::GetCapturedStderr();
      output = testing::internal::GetCapturedStdout();
      return out;
    } catch (...) {
      errors = testing::internal::GetCapturedStderr();
      output = testing::internal::GetCapturedStdout();
      throw;
    }
  }
  void run(awaitable<void> task) {
    run([](awaitable<void> t) -> awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }

  ScopedEnv scale{"MIRAWEN_TIME_SCALE", "0.001"};
  ScopedEnv env_key{"BILI_AI_API_KEY", std::nullopt}, env_base{"BILI_AI_BASE_URL", std::nullopt};
  ScopedEnv env_brain{"BILI_AI_MODEL_BRAIN", std::nullopt}, env_vision{"BILI_AI_MODEL_VISION", std::nullopt};
  ScopedEnv https{"HTTPS_PROXY", std::nullopt}, http{"HTTP_PROXY", std::nullopt};
  FakeModel model;
  FakeSite site;
  std::unique_ptr<ScopedEnv> hosts;
  std::shared_ptr<ManualClock> clock;
  std::string output;
  std::string errors;  // standard error
};

}  // namespace mirawen::test
