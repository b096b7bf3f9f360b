/*
 * Holds one replaceable factory for each kind of conversation manager and builds managers from
 * them on request. A setter overwrites its slot under the shared mutex; a maker copies the slot
 * under the same mutex and calls the copy after releasing it. The base-class defaults for private
 * messages also live here, for managers that can neither look for a chat partner nor send.
 */
#include "brain/conversations.hpp"

#include "brain/outbox.hpp"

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
  // The returned copy is made before the lock is released, so a setter running meanwhile cannot
  // destroy the callable in use. The factory then runs unlocked and may itself call a setter or
  // maker without deadlocking on this non-recursive mutex.
  std::lock_guard lock(g_mutex);
  return factory;
}

}  // namespace

awaitable<std::optional<Json>> PrivateMessageManager::get_chat_target() { co_return std::nullopt; }

awaitable<PostOutcome> PrivateMessageManager::send_once(std::string, std::int64_t, std::string, Json, bool, bool) {
  throw std::runtime_error("私信管理器不支持发送");
  // Never reached, but the co_return makes this function a coroutine, so the exception travels
  // through the awaitable instead of leaving the plain call.
  co_return PostOutcome{};
}

void set_comment_manager_factory(CommentManagerFactory factory) {
  // Replacing a factory affects later makers only; managers already built stay as they are.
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
  // Calling an empty std::function would throw std::bad_function_call, hence the test first.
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
