#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace mirawen::utils {
namespace {

TEST(Truthy, EmptyValuesOfEveryKindAreFalse) {
  const struct {
    Json value;
    bool expected;
  } rows[] = {
      {Json(), false},          {false, false},         {true, true},
      {0, false},               {-3, true},             {0u, false},
      {0.0, false},             {0.5, true},            {"", false},
      {"0", true},              {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false},  {Json{{"a", 0}}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(truthy(row.value), row.expected) << row.value.dump();
}

}  // namespace
}  // namespace mirawen::utils
