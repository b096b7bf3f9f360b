#pragma once
// A clean Data folder, a fixed clock and time zone for every memory-store test.

#include "core/user_data.hpp"
#include "utils/json.hpp"
#include "utils/store_kit.hpp"

#include "support/temp_dir.hpp"
#include "support/test_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace mirawen::persona {

class StoreTest : public ::testing::Test {
 protected:
  // 2025-03-01T14:05:09.123456 in the fixed zone (UTC+8).
  static utils::TimePoint fixed_time() {
    using namespace std::chrono;
    return sys_days{year{2025} / 3 / 1} + hours{6} + minutes{5} + seconds{9} + microseconds{123456};
  }
  static constexpr const char* kFixedIso = "2025-03-01T14:05:09.123456";

  void SetUp() override {
    ::tzset();
    test::remove_test_tree(core::DATA_DIR());
    std::filesystem::create_directories(core::DATA_DIR());
    utils::detail::set_now_for_tests([] { return fixed_time(); });
  }
  void TearDown() override { utils::detail::set_now_for_tests(nullptr); }

  static std::filesystem::path data(const std::string& name) { return core::DATA_DIR() / name; }
  static std::string bytes(const std::string& name) {
    return std::filesystem::exists(data(name)) ? test::read_file(data(name)) : "<none>";
  }
  static Json file_json(const std::string& name) { return Json::parse(test::read_file(data(name))); }
  static void put(const std::string& name, const Json& doc) { test::write_file(data(name), doc.dump(2)); }
  // The form every store writes: indent 2, non-ASCII kept, member order kept, no final line break.
  static std::string stored(const Json& doc) { return doc.dump(2); }

  test::ScopedEnv tz_{"TZ", "CST-8"};
};

}  // namespace mirawen::persona
