#pragma once
// Articles: a handle on one article, named by its article id.

#include "vidkit/credential.hpp"

#include <cstdint>
#include <utility>

namespace mirawen::vidkit::article {

class Article {
 public:
  explicit Article(std::int64_t cvid, Credential credential = {}) : cvid_(cvid), credential_(std::move(credential)) {}

  std::int64_t get_cvid() const { return cvid_; }
  const Credential& credential() const { return credential_; }

 private:
  std::int64_t cvid_;
  Credential credential_;
};

}  // namespace mirawen::vidkit::article
