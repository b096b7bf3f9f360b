#pragma once
// Login of the site client: the QR-code login, which turns the account owner's scan and
// confirmation in the site's phone app into a Credential. A QrCodeLogin fetches a one-time login
// link, renders it, and is polled until the owner has confirmed or the code expired.

#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "vidkit/credential.hpp"
#include "vidkit/utils/picture.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirawen::vidkit {

namespace login_v2 {
// The endpoint table `login`; the web panel polls its web event entry itself.
const Json& API();
}  // namespace login_v2

enum class QrCodeLoginChannel { WEB, TV };
std::string_view qr_code_login_channel_value(QrCodeLoginChannel channel);  // "web", "tv"

// The result of one poll.
enum class QrCodeLoginEvents { SCAN, CONF, TIMEOUT, DONE };
std::string_view qr_code_login_event_value(QrCodeLoginEvents event);  // "scan", "confirm", "timeout", "done"

class QrCodeLogin {
 public:
  explicit QrCodeLogin(QrCodeLoginChannel platform = QrCodeLoginChannel::WEB);

  bool has_qrcode() const { return !qr_link.empty(); }
  bool has_done() const { return credential_.has_value(); }
  // Before DONE: StatementException("未满足条件").
  Credential get_credential() const;
  const std::optional<Picture>& get_qrcode_picture() const { return picture_; }
  const std::string& get_qrcode_terminal() const { return terminal_; }

  // Fetches a new link and key and renders them; replaces an earlier code. Here and in check_state
  // an empty reply is a ResponseException ("接口返回空响应"), a body that is not JSON a JSON parse error.
  awaitable<void> generate_qrcode();
  // One poll. Only the site's success code completes the login (the credential is then stored);
  // a code the site does not document for this step is a ResponseCodeException, and a success reply
  // without the login's cookies (no query in the web link, no cookie_info on TV) a LoginError.
  // The pipeline's errors pass through.
  awaitable<QrCodeLoginEvents> check_state();

  QrCodeLoginChannel channel() const { return channel_; }

  // The link the code encodes and the handle the site reports the code's state by.
  std::string qr_link;
  std::string qr_key;

 private:
  awaitable<QrCodeLoginEvents> check_web();
  awaitable<QrCodeLoginEvents> check_tv();

  QrCodeLoginChannel channel_;
  std::optional<Picture> picture_;
  std::string terminal_;
  std::optional<Credential> credential_;
};

}  // namespace mirawen::vidkit
