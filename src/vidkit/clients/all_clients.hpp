#pragma once
// The transport back ends this build provides, in order of preference.

#include "utils/json.hpp"
#include "vidkit/clients/base.hpp"

#include <memory>
#include <string>
#include <vector>

namespace mirawen::vidkit {

struct ProvidedClient {
  std::string key;
  ClientFactory factory;
  std::shared_ptr<const Json> extra_settings;  // name -> default value
};

// curl (CurlClient: impersonate "", http2 false), async_ws (AsyncWsClient), async_h2
// (AsyncH2Client: http2 false). All three are built in, so all are available.
const std::vector<ProvidedClient>& ALL_PROVIDED_CLIENTS();

}  // namespace mirawen::vidkit
