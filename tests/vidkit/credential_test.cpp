/*
 * Checks how a Credential stores, lists and validates its cookie values, with no network involved.
 * The constructor percent-encodes the session value while from_cookies takes it as given, and both
 * feed the same ordered cookie map. The has_ checks and their raise_for_no_ counterparts treat an
 * absent field and an empty one alike.
 */
#include "vidkit/credential.hpp"

#include "vidkit/exceptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace mirawen::vidkit {
namespace {

TEST(Credential, SessdataIsPercentEncodedUnlessAlreadyEncoded) {
  // The comma becomes %2C and the asterisk %2A, while the slash and tilde of the next case stay as
  // they are.
  EXPECT_EQ(Credential({.sessdata = "a,b*c"}).sessdata, "a%2Cb%2Ac");
  EXPECT_EQ(Credential({.sessdata = "a/b~c"}).sessdata, "a/b~c");
  // A value that already holds an escape is left alone; encoding it again would turn %2C into
  // %252C.
  EXPECT_EQ(Credential({.sessdata = "a%2Cb"}).sessdata, "a%2Cb");
  EXPECT_EQ(Credential::from_cookies({{"SESSDATA", "a,b"}}).sessdata, "a,b");
}

TEST(Credential, CookieMapHasTheFixedOrderThenDedeUserIDThenExtras) {
  // Five names appear even when unset, with empty values. DedeUserID is added only when it is not
  // empty, so an empty one still gives five entries.
  EXPECT_EQ(Credential().get_cookies(),
            (CookieMap{{"SESSDATA", ""}, {"buvid3", ""}, {"buvid4", ""}, {"bili_jct", ""}, {"ac_time_value", ""}}));
  EXPECT_EQ(Credential({.dedeuserid = ""}).get_cookies().size(), 5u);
  EXPECT_EQ(Credential({.dedeuserid = "123"}).get_cookies().back(), (std::pair<std::string, std::string>{"DedeUserID", "123"}));

  // The input order is deliberately mixed: the map comes out in its own order, the null entry is
  // dropped and the unknown name "sid" goes last.
  const auto c = Credential::from_cookies({{"SESSDATA", "s"}, {"sid", "x"}, {"bili_jct", "j"}, {"gone", nullptr},
                                           {"buvid3", "b3"}, {"DedeUserID", "9"}});
  EXPECT_EQ(c.get_cookies(), (CookieMap{{"SESSDATA", "s"},
                                        {"buvid3", "b3"},
                                        {"buvid4", ""},
                                        {"bili_jct", "j"},
                                        {"ac_time_value", ""},
                                        {"DedeUserID", "9"},
                                        {"sid", "x"}}));
  EXPECT_FALSE(Credential::from_cookies(Json::object()).has_sessdata());
}

TEST(Credential, ChecksRaiseTheMatchingErrorForAbsentOrEmptyValues) {
  // The tag argument serves only for its type. The result is true when fn throws that type or one
  // derived from it; another exception, or none, gives false.
  auto expect_type = [](auto exception_tag, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const decltype(exception_tag)&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  const Credential absent;
  const Credential empty({.sessdata = "", .bili_jct = "", .buvid3 = "", .buvid4 = "", .dedeuserid = "",
                          .ac_time_value = ""});
  const Credential full({.sessdata = "s", .bili_jct = "j", .buvid3 = "3", .buvid4 = "4", .dedeuserid = "1",
                         .ac_time_value = "t"});
  // Unset and empty fields must raise the same errors, so both credentials go through identical
  // checks.
  for (const Credential* c : {&absent, &empty}) {
    EXPECT_FALSE(c->has_bili_jct());
    EXPECT_TRUE(expect_type(CredentialNoSessdataException(), [&] { c->raise_for_no_sessdata(); }));
    EXPECT_TRUE(expect_type(CredentialNoBiliJctException(), [&] { c->raise_for_no_bili_jct(); }));
    EXPECT_TRUE(expect_type(CredentialNoBuvid3Exception(), [&] { c->raise_for_no_buvid3(); }));
    EXPECT_TRUE(expect_type(CredentialNoBuvid4Exception(), [&] { c->raise_for_no_buvid4(); }));
    EXPECT_TRUE(expect_type(CredentialNoDedeUserIDException(), [&] { c->raise_for_no_dedeuserid(); }));
    EXPECT_TRUE(expect_type(CredentialNoAcTimeValueException(), [&] { c->raise_for_no_ac_time_value(); }));
  }
  EXPECT_TRUE(full.has_sessdata() && full.has_bili_jct() && full.has_buvid3() && full.has_buvid4() &&
              full.has_dedeuserid() && full.has_ac_time_value());
  EXPECT_NO_THROW({
    full.raise_for_no_sessdata();
    full.raise_for_no_bili_jct();
    full.raise_for_no_ac_time_value();
  });
}

}  // namespace
}  // namespace mirawen::vidkit
