#pragma once
// The site's popular lists: hot videos, the weekly picks, the all-time list and buzzwords.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"

namespace mirawen::vidkit::hot {

awaitable<Json> get_hot_videos(int pn = 1, int ps = 20);
awaitable<Json> get_weekly_hot_videos_list();
awaitable<Json> get_weekly_hot_videos(int week = 1);
awaitable<Json> get_history_popular_videos();
awaitable<Json> get_hot_buzzwords(int page_num = 1, int page_size = 20);

}  // namespace mirawen::vidkit::hot
