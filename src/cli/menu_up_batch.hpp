#pragma once
// Batch learning from one uploader: the console lists up to 50 of the uploader's newest videos,
// asks how many to learn, whether to skip videos without subtitles and below which score nothing
// is filed, then understands, scores and files each video in turn with human-like pauses, and
// ends with the counts of learned, skipped and failed videos. One agent serves the whole batch.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

#include <string>
#include <string_view>

namespace mirawen::cli {

awaitable<void> up_homepage_learn();

// A count as the lists show it: 10000 or more as the number divided by 10000 with one decimal and
// "w", else the number.
std::string short_count(long long n);

// The answers of the parameter questions: the count (empty or not a number: all; else clamped to
// 1..listed) and the threshold (empty or not a number: 7.0; else clamped to 1.0..10.0).
int batch_count(std::string_view answer, int listed);
double batch_threshold(std::string_view answer);

// The decision in a batch reply: the span from the first "{" to the last "}", decoded, or decoded
// again with every "'" turned into a double quote; an empty object without a span. Throws
// std::runtime_error when neither form decodes.
Json batch_decision(std::string_view reply);

}  // namespace mirawen::cli
