#pragma once
// A festival page of the site, named by its code (part of the page's address).

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"

#include <string>

namespace mirawen::vidkit::festival {

class Festival {
 public:
  explicit Festival(std::string fes_id, Credential credential = {})
      : fes_id_(std::move(fes_id)), credential_(std::move(credential)) {}

  const std::string& fes_id() const { return fes_id_; }
  const Credential& credential() const { return credential_; }

  // The state embedded in the page (InitialStateException when there is none or it cannot be read).
  awaitable<Json> get_info();

 private:
  std::string fes_id_;
  Credential credential_;
};

}  // namespace mirawen::vidkit::festival
