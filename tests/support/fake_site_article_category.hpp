#pragma once
// The article-category recommendation route of the fake site, at the site's own path.

#include "support/fake_site.hpp"

namespace mirawen::test {

struct FakeArticleCategoryPaths {
  static constexpr const char* kRecommends = "/x/article/recommends";
};

// Answers the recommended articles of the asked category: one article naming its `cid`.
void install_article_category_routes(FakeSite& site);

}  // namespace mirawen::test
