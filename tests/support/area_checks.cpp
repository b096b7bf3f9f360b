/*
 * Takes recorded requests and raised exceptions apart into plain values that table tests can
 * compare. url_query relies on form_fields to know which entries of the merged query came from the
 * body.
 */
#include "support/area_checks.hpp"

#include "vidkit/exceptions.hpp"

#include <stdexcept>

namespace mirawen::test {

FormFields form_fields(const RecordedRequest& request) {
  FormFields fields;
  const std::string& body = request.body;
  for (std::size_t start = 0; start < body.size();) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    // Without "=" the whole piece is the name and the value is empty: "a=1&b" gives (a, 1) and (b,
    // ""). The flag also turns "+" into a space.
    fields.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                        eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
    start = end + 1;
  }
  return fields;
}

std::multimap<std::string, std::string> url_query(const RecordedRequest& request) {
  auto query = request.query;
  for (const auto& [name, value] : form_fields(request)) {
    const auto [first, last] = query.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (it->second == value) {
        // Removes one match per body field, so a pair sent in both URL and body survives once. The
        // break is needed because erasing invalidates the iterator.
        query.erase(it);
        break;
      }
    }
  }
  return query;
}

std::string refusal_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const vidkit::CredentialNoSessdataException&) {
    return "no sessdata";
  } catch (const vidkit::CredentialNoBiliJctException&) {
    return "no bili_jct";
  } catch (const vidkit::ApiException& e) {
    return "ApiException: " + e.msg();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range&) {
    return "out_of_range";
  }
  // Reached only when nothing was raised; exception types not listed above pass through to the
  // caller.
  return "";
}

}  // namespace mirawen::test
