// Built only by the compile check of tests/CMakeLists.txt, once per case: with KEYLESS_CASE 0 every
// text write of the site client holds the tests' key and the file builds; with KEYLESS_CASE n the
// write of case n is called without a key it could hold, as code outside the outbox's site would
// call it, and the build must refuse it.

#include "vidkit/bangumi.hpp"
#include "vidkit/cheese.hpp"
#include "vidkit/comment.hpp"
#include "vidkit/dynamic.hpp"
#include "vidkit/live.hpp"
#include "vidkit/session.hpp"
#include "vidkit/video.hpp"

#include <boost/preprocessor/comparison/equal.hpp>
#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/facilities/empty.hpp>
#include <nlohmann/json.hpp>

#include <string>

// The tests' key, but in case n what a caller without one would write: `{}` (KEY), a key made by
// the caller (MADE_KEY), or no key argument at all (NO_KEY, which stands for the key and its comma).
#define KEY(n) BOOST_PP_IIF(BOOST_PP_EQUAL(n, KEYLESS_CASE), {}, test::text_write_key())
#define MADE_KEY(n) BOOST_PP_IIF(BOOST_PP_EQUAL(n, KEYLESS_CASE), vidkit::TextWriteKey(), test::text_write_key())
#define KEY_AND_COMMA() test::text_write_key(),
#define NO_KEY(n) BOOST_PP_IIF(BOOST_PP_EQUAL(n, KEYLESS_CASE), BOOST_PP_EMPTY, KEY_AND_COMMA)()

namespace mirawen::compile_check {

using vidkit::session::EventType;

awaitable<void> writes(const vidkit::Credential& credential, vidkit::session::Session& session,
                       const vidkit::session::Event& event, vidkit::video::Video& video,
                       vidkit::bangumi::Episode& episode, vidkit::cheese::CheeseVideo& lesson,
                       vidkit::live::LiveRoom& room, vidkit::dynamic::BuildDynamic& post, vidkit::Danmaku danmaku) {
  const std::string text = "x";
  (void)co_await vidkit::session::send_msg(KEY(1), credential, 1, EventType::TEXT, text);
  (void)co_await vidkit::session::send_msg(MADE_KEY(2), credential, 1, EventType::TEXT, text);
  (void)co_await vidkit::session::send_msg(NO_KEY(3) credential, 1, EventType::TEXT, text);
  // Found through its arguments, without a using-declaration.
  (void)co_await send_msg(KEY(4), credential, 1, EventType::TEXT, text);
  {
    using vidkit::session::send_msg;
    (void)co_await send_msg(KEY(5), credential, 1, EventType::TEXT, text);
  }
  co_await session.reply(KEY(6), event, text);
  (void)co_await vidkit::comment::send_comment(KEY(7), text, 1, vidkit::comment::CommentResourceType::VIDEO);
  (void)co_await video.send_danmaku(KEY(8), danmaku);
  (void)co_await episode.send_danmaku(KEY(9), danmaku);
  (void)co_await lesson.send_danmaku(KEY(10), danmaku);
  (void)co_await room.send_danmaku(KEY(11), danmaku);
  (void)co_await room.send_emoticon(KEY(12), danmaku);
  (void)co_await vidkit::dynamic::send_dynamic(KEY(13), post, credential);
  (void)co_await vidkit::dynamic::send_dynamic(KEY(14), post, credential, Json());
  (void)co_await vidkit::dynamic::send_schedule_now(KEY(15), 1, credential);
}

}  // namespace mirawen::compile_check
