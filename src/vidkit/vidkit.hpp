#pragma once
// The site-API client package in one include: the request foundation and its utilities. Area
// modules are included by their own headers.

#include "vidkit/credential.hpp"
#include "vidkit/exceptions.hpp"
#include "vidkit/utils/aid_bvid.hpp"
#include "vidkit/utils/async_event.hpp"
#include "vidkit/utils/buvid.hpp"
#include "vidkit/utils/network.hpp"
#include "vidkit/utils/parse_link.hpp"
#include "vidkit/utils/request_log.hpp"
#include "vidkit/utils/short.hpp"
#include "vidkit/utils/sign.hpp"
#include "vidkit/utils/utils.hpp"

namespace mirawen::vidkit {

inline constexpr const char* VIDKIT_VERSION = "17.4.1";

}  // namespace mirawen::vidkit
