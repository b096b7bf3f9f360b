#include "brain/conversations.hpp"

#include "brain/post_once.hpp"
#include "utils/async.hpp"
#include "utils/truthy.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace mirawen::brain {
namespace {

// Installed at start-up and read at each login, possibly from another thread's event loop.
std::mutex g_mutex;
CommentManagerFactory g_comment_factory;
PrivateMessageManagerFactory g_private_message_factory;
MentionWatcherFactory g_mention_factory;

template <typename F>
F copy_of(const F& factory) {
  std::lock_guard lock(g_mutex);
  return factory;
}

}  // namespace

awaitable<std::optional<Json>> PrivateMessageManager::get_chat_target() { co_return std::nullopt; }

awaitable<Json> PrivateMessageManager::send_reply(std::int64_t, std::string, Json, bool) {
  throw std::runtime_error("私信管理器不支持发送");
  co_return Json();
}

awaitable<PostResult> PrivateMessageManager::send_once(std::string, std::int64_t receiver_id, std::string text,
                                                      Json audit_payload, bool remember, bool) {
  PostTry done;
  try {
    done = read_private_send(co_await send_reply(receiver_id, text, std::move(audit_payload), remember));
  } catch (const std::exception& e) {
    done = failed_try(e);
  }
  co_await utils::throw_if_caller_cancelled();
  co_return result_of(std::move(done), std::move(text));
}

PostTry read_private_send(const Json& result) {
  const auto message = [&](const char* fallback) {
    const auto it = result.is_object() ? result.find("message") : result.end();
    return it != result.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                     : std::string(fallback);
  };
  if (result.is_object() && utils::truthy(result.value("queued", Json()))) {
    PostTry queued = unaccepted_try(SendFate::kNotSent, message("等待用户审核"));
    queued.queued = true;
    return queued;
  }
  if (result.is_object() && result.value("sent", Json()) == Json(false)) {
    return unaccepted_try(SendFate::kNotSent, message("平台未接受该私信"));
  }
  return accepted_try(result);
}

void set_comment_manager_factory(CommentManagerFactory factory) {
  std::lock_guard lock(g_mutex);
  g_comment_factory = std::move(factory);
}

void set_private_message_manager_factory(PrivateMessageManagerFactory factory) {
  std::lock_guard lock(g_mutex);
  g_private_message_factory = std::move(factory);
}

void set_mention_watcher_factory(MentionWatcherFactory factory) {
  std::lock_guard lock(g_mutex);
  g_mention_factory = std::move(factory);
}

std::shared_ptr<CommentInteractionManager> make_comment_manager(const vidkit::Credential& credential, std::int64_t uid,
                                                                std::int64_t since_ts) {
  auto factory = copy_of(g_comment_factory);
  return factory ? factory(credential, uid, since_ts) : nullptr;
}

std::shared_ptr<PrivateMessageManager> make_private_message_manager(const vidkit::Credential& credential,
                                                                    std::int64_t uid, std::int64_t since_ts,
                                                                    const std::string& since_at) {
  auto factory = copy_of(g_private_message_factory);
  return factory ? factory(credential, uid, since_ts, since_at) : nullptr;
}

std::shared_ptr<MonitorBot> make_mention_watcher() {
  auto factory = copy_of(g_mention_factory);
  return factory ? factory() : nullptr;
}

}  // namespace mirawen::brain
