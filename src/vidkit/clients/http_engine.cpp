#include "vidkit/clients/http_engine.hpp"
#include "vidkit/clients/http_test_seams.hpp"

#include "utils/net_failure.hpp"
#include "utils/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace mirawen::vidkit {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool no_proxy_exempts(const std::string& host) {
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = utils::ascii_lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) entry.resize(colon);
    while (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// A stream pauses its transfer while this much waits for the reader, and resumes once the reader
// has caught up below the low mark.
constexpr std::size_t kStreamHighWater = 1 << 20;
constexpr std::size_t kStreamLowWater = 256 << 10;
constexpr std::size_t kSpareHandles = 16;
constexpr std::size_t kParkedMultis = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::exception_ptr shutdown_error() {
  return std::make_exception_ptr(HttpError(CURLE_ABORTED_BY_CALLBACK, "HTTP 引擎已关闭"));
}

std::exception_ptr aborted_error() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "HTTP 传输已取消"));
}

// A call queued while a loop's engine is locked, run once the lock is released. `inline_ok` is
// false where running a completion handler at once would break Asio's rule that an initiating
// function or a cancellation never runs its handler itself.
struct DeferredCall {
  virtual ~DeferredCall() = default;
  virtual void run(bool inline_ok) = 0;
};
using DeferredCalls = std::vector<std::unique_ptr<DeferredCall>>;

template <typename F>
std::unique_ptr<DeferredCall> defer(F f) {
  struct Call : DeferredCall {
    explicit Call(F fn) : fn(std::move(fn)) {}
    void run(bool inline_ok) override { fn(inline_ok); }
    F fn;
  };
  return std::make_unique<Call>(std::move(f));
}

// A completion handler waiting for the engine, with the work that keeps its loop running.
// (Kept in an optional: Boost 1.81's move assignment of any_completion_handler is broken.)
template <typename T>
struct Pending {
  std::optional<asio::any_completion_handler<void(std::exception_ptr, T)>> handler;
  asio::any_io_executor work;

  explicit operator bool() const { return handler.has_value(); }

  template <typename Handler>
  void set(Handler&& h, const asio::any_io_executor& ex) {
    handler.emplace(std::forward<Handler>(h));
    work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  }

  // Queues the handler to run on its own executor once the engine's lock is released (at once
  // when that is the current thread); only the first call counts.
  void complete(std::exception_ptr error, T value, DeferredCalls& out) {
    if (!handler) return;
    out.push_back(defer([h = std::move(*handler), w = std::move(work), error, v = std::move(value)](bool inline_ok) mutable {
      auto call = [h = std::move(h), error, v = std::move(v)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(error, std::move(v));
      };
      if (inline_ok) {
        asio::dispatch(w, std::move(call));
      } else {
        asio::post(w, std::move(call));
      }
    }));
    handler.reset();
    work = asio::any_io_executor();
  }
};

}  // namespace

HttpError::HttpError(int curl_code, const std::string& detail)
    : std::runtime_error("curl: (" + std::to_string(curl_code) + ") " + detail), curl_code_(curl_code) {}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = utils::ascii_lower(name);
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (utils::ascii_lower(k) == want) found = v;
  }
  return found;
}

std::uint64_t HttpResponse::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v->c_str(), &end, 10);
  return (end && *end == '\0') ? n : 0;
}

std::string resolve_proxy(std::string_view url, std::string_view proxy, bool trust_env) {
  if (!proxy.empty()) return std::string(proxy);
  if (!trust_env) return {};
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string scheme = utils::ascii_lower(parsed->scheme());
  std::string host = utils::ascii_lower(parsed->host_address());
  if (no_proxy_exempts(host)) return {};
  const bool secure = scheme == "https" || scheme == "wss";
  for (const char* name : secure ? std::initializer_list<const char*>{"https_proxy", "HTTPS_PROXY"}
                                 : std::initializer_list<const char*>{"http_proxy", "HTTP_PROXY"}) {
    if (std::string v = env(name); !v.empty()) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// One request. The caller fills the fields above the line; everything below belongs to the loop
// core and is touched only under its mutex.

enum class TransferMode { buffer, file, stream };

struct HttpTransfer {
  HttpRequest request;
  TransferMode mode = TransferMode::buffer;
  std::filesystem::path file;
  HttpProgress progress;
  // ----
  DeferredCalls* deferred = nullptr;  // the completions list of the loop running it
  Pending<HttpResponse> done;  // the whole response, or the head of a stream
  Pending<std::optional<std::string>> chunk;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  bool head_known = false;
  FILE* out = nullptr;
  std::filesystem::path part_file;
  bool to_file = false;  // a download whose status is 2xx
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::chrono::steady_clock::time_point last_progress{};
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool finished = false;
  std::exception_ptr error;
};

namespace {

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A descriptor of libcurl's watched by the loop. The wrapper stays between transfers (cheaper
// than registering the descriptor again each time) but never owns the descriptor: libcurl closes
// its sockets itself, sometimes without the close callback once it has stopped watching them
// (CURL_POLL_REMOVE), so a wrapper may outlive its descriptor. It is checked when libcurl watches
// the number again, and dropped when the multi handle is parked (idle connections move to the
// next loop as plain descriptors).
struct SocketState {
  SocketState(asio::posix::stream_descriptor d, int fd) : desc(std::move(d)), inode(inode_of(fd)) {}
  asio::posix::stream_descriptor desc;
  ino_t inode;   // tells a reused descriptor number from the socket wrapped
  bool removed = false;  // libcurl stopped watching it
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;

  // Stops watching without closing the descriptor, which stays libcurl's.
  void unwrap() {
    closed = true;
    boost::system::error_code ignored;
    desc.cancel(ignored);
    desc.release();
  }
};

// A libcurl multi handle with its connection cache. It moves to a new loop when its loop ends;
// the callbacks' user pointers name this box, which outlives every loop that held it.
struct CurlMulti {
  CURLM* handle = nullptr;
  HttpEngineCore* owner = nullptr;  // null while parked
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  std::vector<CURL*> spare;  // reset easy handles

  ~CurlMulti() {
    curl_multi_cleanup(handle);  // closes the cached connections through on_close_socket
    for (CURL* e : spare) curl_easy_cleanup(e);
  }

  void forget(curl_socket_t fd) {
    if (auto it = sockets.find(fd); it != sockets.end()) {
      it->second->unwrap();
      sockets.erase(it);
    }
  }
};

struct Globals {
  std::mutex mu;
  bool stopping = false;
  std::vector<std::weak_ptr<HttpEngineCore>> loops;
  std::vector<std::unique_ptr<CurlMulti>> parked;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
};

// Never destroyed: loops and their connections may still close during static destruction.
Globals& globals() {
  static Globals* g = [] {
    auto* g = new Globals;
    g->share = curl_share_init();
    curl_share_setopt(g->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Globals*>(user)->share_locks[data].lock();
    });
    curl_share_setopt(g->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Globals*>(user)->share_locks[data].unlock();
    });
    curl_share_setopt(g->share, CURLSHOPT_USERDATA, g);
    curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return g;
  }();
  return *g;
}

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);
int on_timer(CURLM*, long timeout_ms, void* user);
int on_close_socket(void* user, curl_socket_t fd);

}  // namespace

// The engine of one event loop. Every libcurl call on its multi handle runs under `mu`, so a
// loop run by several threads, the shutdown of another thread and cancellation all serialise.
struct HttpEngineCore : std::enable_shared_from_this<HttpEngineCore> {
  std::mutex mu;
  asio::any_io_executor ex;
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_due{};
  bool kick_posted = false;
  bool starting = false;  // inside start(), which drives libcurl itself right after
  DeferredCalls deferred;
  std::unique_ptr<CurlMulti> multi;
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
  bool dead = false;

  explicit HttpEngineCore(asio::any_io_executor executor) : ex(std::move(executor)) { timer.emplace(ex); }

  // First use on the loop's thread: adopt a parked multi handle or make a new one.
  void attach() {
    if (multi) return;
    {
      Globals& g = globals();
      std::lock_guard lock(g.mu);
      if (!g.parked.empty()) {
        multi = std::move(g.parked.back());
        g.parked.pop_back();
      }
    }
    if (!multi) {
      multi = std::make_unique<CurlMulti>();
      multi->handle = curl_multi_init();
      if (!multi->handle) throw std::runtime_error("curl_multi_init failed");
      curl_multi_setopt(multi->handle, CURLMOPT_SOCKETFUNCTION, on_socket);
      curl_multi_setopt(multi->handle, CURLMOPT_TIMERFUNCTION, on_timer);
    }
    curl_multi_setopt(multi->handle, CURLMOPT_SOCKETDATA, multi.get());
    curl_multi_setopt(multi->handle, CURLMOPT_TIMERDATA, multi.get());
    multi->owner = this;
  }

  // ---- libcurl callbacks (called inside multi calls, so under `mu`)

  void watch(curl_socket_t fd, int what) {
    auto it = multi->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // A pending wait on an idle connection would keep the loop's run() from returning.
      if (it != multi->sockets.end()) {
        it->second->want = 0;
        it->second->removed = true;
        boost::system::error_code ignored;
        it->second->desc.cancel(ignored);
      }
      return;
    }
    if (it != multi->sockets.end() && it->second->removed && it->second->inode != inode_of(fd)) {
      multi->forget(fd);  // the number now names another descriptor
      it = multi->sockets.end();
    }
    if (it == multi->sockets.end()) {
      asio::posix::stream_descriptor desc(ex);
      boost::system::error_code ec;
      desc.assign(fd, ec);
      if (ec) return;  // libcurl notices the broken socket on its own
      it = multi->sockets.emplace(fd, std::make_shared<SocketState>(std::move(desc), fd)).first;
    }
    it->second->removed = false;
    it->second->want = what;
    arm(it->second);
  }

  void arm(const std::shared_ptr<SocketState>& state) {
    if (state->closed) return;
    if ((state->want & CURL_POLL_IN) && !state->reading) {
      state->reading = true;
      state->desc.async_wait(asio::posix::descriptor_base::wait_read,
                             [self = weak_from_this(), state](boost::system::error_code ec) {
                               if (auto core = self.lock()) core->ready(state, CURL_CSELECT_IN, ec);
                             });
    }
    if ((state->want & CURL_POLL_OUT) && !state->writing) {
      state->writing = true;
      state->desc.async_wait(asio::posix::descriptor_base::wait_write,
                             [self = weak_from_this(), state](boost::system::error_code ec) {
                               if (auto core = self.lock()) core->ready(state, CURL_CSELECT_OUT, ec);
                             });
    }
  }

  // libcurl moves its timer several times per request, and each re-arm of the loop's timer is a
  // system call: an immediate timeout is posted instead (or run at once by start()), an earlier
  // armed expiry is kept (firing early only makes libcurl ask again), and the timer is cancelled
  // only when the loop is idle after the completions have run (which may start the next request).
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      cancel_timer_if_idle();
      return;
    }
    if (timeout_ms == 0) {
      if (!starting && !kick_posted) {
        kick_posted = true;
        asio::post(ex, [self = weak_from_this()] {
          if (auto core = self.lock()) core->fire(true);
        });
      }
      return;
    }
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timer_armed && timer_due <= due) return;
    timer_armed = true;
    timer_due = due;
    timer->expires_at(due);
    timer->async_wait([self = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto core = self.lock()) core->fire(false);
    });
  }

  void cancel_timer_if_idle() {
    if (!active.empty() || !timer_armed) return;
    timer_armed = false;
    timer->cancel();
  }

  void fire(bool kick) {
    Locked lock(*this, true);
    (kick ? kick_posted : timer_armed) = false;
    if (!dead) run_action(CURL_SOCKET_TIMEOUT, 0);
  }

  // ---- loop side

  // Holds the lock; the completions queued meanwhile run after it is released (right there when
  // `inline_ok` and on their own executor's thread), and then the timer is let go if the loop
  // has nothing left to do.
  class Locked {
   public:
    Locked(HttpEngineCore& core, bool inline_ok) : core_(core), lock_(core.mu), inline_ok_(inline_ok) {}
    ~Locked() {
      DeferredCalls ready = std::move(core_.deferred);
      core_.deferred.clear();
      lock_.unlock();
      if (ready.empty()) return;
      for (auto& call : ready) call->run(inline_ok_);
      std::lock_guard again(core_.mu);
      if (!core_.dead) core_.cancel_timer_if_idle();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    HttpEngineCore& core_;
    std::unique_lock<std::mutex> lock_;
    bool inline_ok_;
  };

  void ready(const std::shared_ptr<SocketState>& state, int event, boost::system::error_code ec) {
    Locked lock(*this, true);
    (event == CURL_CSELECT_IN ? state->reading : state->writing) = false;
    if (state->closed || dead) return;
    if (ec == asio::error::operation_aborted) {
      arm(state);  // libcurl may have watched the socket again before this cancelled wait ended
      return;
    }
    run_action(state->desc.native_handle(), ec ? CURL_CSELECT_ERR : event);
    if (!ec && !state->closed) arm(state);
  }

  void run_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi->handle, fd, events, &running);
    while (true) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi->handle, &left);
      if (!msg) break;
      if (msg->msg != CURLMSG_DONE) continue;
      finish(active.at(msg->easy_handle), msg->data.result);
    }
  }

  void start(const std::shared_ptr<HttpTransfer>& t);
  void configure(HttpTransfer& t);
  void finish(std::shared_ptr<HttpTransfer> t, CURLcode result, std::exception_ptr error = nullptr);

  void cancel(const std::shared_ptr<HttpTransfer>& t) {
    Locked lock(*this, false);
    if (t->easy && active.count(t->easy)) finish(t, CURLE_ABORTED_BY_CALLBACK, aborted_error());
  }

  void abort_all(std::exception_ptr error) {
    Locked lock(*this, false);
    while (!active.empty()) finish(active.begin()->second, CURLE_ABORTED_BY_CALLBACK, error);
  }

  std::size_t running() {
    std::lock_guard lock(mu);
    return active.size();
  }

  // The loop is being destroyed: drop the waiting handlers unrun (they belong to the loop) and
  // park the multi handle with its idle connections for the next loop.
  void close() {
    std::vector<std::shared_ptr<HttpTransfer>> dropped;
    std::unique_ptr<CurlMulti> parked;
    {
      std::lock_guard lock(mu);
      dead = true;
      for (auto& [easy, t] : active) {
        curl_multi_remove_handle(multi->handle, easy);
        release_handles(*t);
        dropped.push_back(t);
      }
      active.clear();
      timer.reset();
      if (multi) {
        for (auto& [fd, state] : multi->sockets) state->unwrap();
        multi->sockets.clear();
        multi->owner = nullptr;
        parked = std::move(multi);
      }
    }
    for (auto& t : dropped) {
      if (t->out) {
        std::fclose(t->out);
        std::error_code ignored;
        std::filesystem::remove(t->part_file, ignored);
      }
      t->done.handler.reset();
      t->done.work = asio::any_io_executor();
      t->chunk.handler.reset();
      t->chunk.work = asio::any_io_executor();
    }
    if (parked) {
      Globals& g = globals();
      std::lock_guard lock(g.mu);
      if (g.parked.size() < kParkedMultis) {
        g.parked.push_back(std::move(parked));
        return;
      }
    }
  }

  void release_handles(HttpTransfer& t) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    curl_mime_free(t.mime);
    t.mime = nullptr;
    if (multi->spare.size() < kSpareHandles) {
      curl_easy_reset(t.easy);
      multi->spare.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }
};

namespace {

CurlMulti& box(void* user) { return *static_cast<CurlMulti*>(user); }

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  box(user).owner->watch(fd, what);
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  box(user).owner->set_timer(timeout_ms);
  return 0;
}

// Connections outlive the loop that opened them; whichever loop holds the multi handle (if any)
// stops watching a socket before it is closed.
int on_close_socket(void* user, curl_socket_t fd) {
  box(user).forget(fd);
  return ::close(fd);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect or 1xx) starts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(utils::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

void read_head(HttpTransfer& t) {
  if (t.head_known) return;
  t.head_known = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  t.response.url = url ? url : t.request.url;
  if (t.mode == TransferMode::stream) t.done.complete(nullptr, t.response, *t.deferred);
}

void report_progress(HttpTransfer& t, bool final) {
  if (!t.progress || !t.done) return;
  auto now = std::chrono::steady_clock::now();
  if (!final && now - t.last_progress < kProgressInterval) return;
  t.last_progress = now;
  std::uint64_t total = final && t.total == 0 ? t.received : t.total;
  asio::post(t.done.work, [progress = t.progress, received = t.received, total] { progress(received, total); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  read_head(*t);
  switch (t->mode) {
    case TransferMode::buffer:
      t->response.body.append(data, n);
      return n;
    case TransferMode::file:
      if (!t->to_file) {
        t->response.body.append(data, n);
        return n;
      }
      if (std::fwrite(data, 1, n, t->out) != n) {
        std::snprintf(t->errbuf, sizeof t->errbuf, "写入文件失败: %s", std::strerror(errno));
        return 0;
      }
      t->received += n;
      report_progress(*t, false);
      return n;
    case TransferMode::stream:
      if (t->chunk) {
        t->chunk.complete(nullptr, std::string(data, n), *t->deferred);
        return n;
      }
      if (t->queued >= kStreamHighWater) {
        t->paused = true;  // libcurl hands these bytes over again after the resume
        return CURL_WRITEFUNC_PAUSE;
      }
      t->chunks.emplace_back(data, n);
      t->queued += n;
      return n;
  }
  return n;
}

// A download opens its file at the first body byte, once the status is known.
size_t on_file_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  if (!t->head_known) {
    read_head(*t);
    if (t->response.status >= 200 && t->response.status < 300) {
      t->part_file = t->file;
      t->part_file += ".part";
      t->out = std::fopen(t->part_file.c_str(), "wb");
      if (!t->out) {
        std::snprintf(t->errbuf, sizeof t->errbuf, "无法写入文件 %s: %s", t->part_file.c_str(), std::strerror(errno));
        return 0;
      }
      t->to_file = true;
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      t->total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
  }
  return on_body(data, size, count, user);
}

}  // namespace

void HttpEngineCore::configure(HttpTransfer& t) {
  CURL* e = t.easy;
  const HttpRequest& r = t.request;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_SHARE, globals().share);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, multi.get());
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // A URL taken from a reply must never read local files or speak other protocols.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, t.mode == TransferMode::file ? on_file_body : on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, r.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (r.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  if (r.timeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout * 1000));
  if (r.connect_timeout > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout * 1000));
  if (r.low_speed_limit > 0 && r.low_speed_time > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_limit);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, r.low_speed_time);
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Both always set, so libcurl never reads proxy variables on its own (it ignores HTTP_PROXY, and
  // would let NO_PROXY bypass a given proxy even with trust_env off): resolve_proxy decides alone.
  curl_easy_setopt(e, CURLOPT_PROXY, resolve_proxy(r.url, r.proxy, r.trust_env).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, r.verify_ssl ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, r.verify_ssl ? 2L : 0L);

  bool has_expect = false;
  for (const auto& [k, v] : r.headers) {
    has_expect = has_expect || utils::ascii_lower(k) == "expect";
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // libcurl would otherwise wait up to a second for "100 Continue" before larger bodies.
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  const std::string method = r.method.empty() ? "GET" : r.method;
  // libcurl sends a request again by itself when the kept-alive connection it went out on closes
  // before any answer ("Connection died, retrying a fresh connect"): for a write the server may
  // have carried out, that is a second write. On a connection of its own a request is never
  // retried, so a write that lost its answer fails and its caller looks it up instead. The write's
  // connection is closed after it, so writes do not push the reads' connections out of the cache.
  if (method != "GET" && method != "HEAD" && method != "PUT" && method != "DELETE" && method != "OPTIONS") {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!r.parts.empty()) {
    t.mime = curl_mime_init(e);
    for (const HttpPart& p : r.parts) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK) {
          throw HttpError(CURLE_READ_ERROR, "无法读取上传文件: " + p.file_path);
        }
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void HttpEngineCore::start(const std::shared_ptr<HttpTransfer>& t) {
  attach();
  t->deferred = &deferred;
  if (multi->spare.empty()) {
    t->easy = curl_easy_init();
  } else {
    t->easy = multi->spare.back();
    multi->spare.pop_back();
  }
  if (!t->easy) {
    t->done.complete(std::make_exception_ptr(HttpError(CURLE_OUT_OF_MEMORY, "curl_easy_init failed")), {}, deferred);
    return;
  }
  active.emplace(t->easy, t);
  try {
    configure(*t);
  } catch (const HttpError& e) {
    finish(t, static_cast<CURLcode>(e.curl_code()), std::current_exception());
    return;
  }
  starting = true;
  curl_multi_add_handle(multi->handle, t->easy);
  starting = false;
  run_action(CURL_SOCKET_TIMEOUT, 0);  // sends at once on a kept-alive connection
}

void HttpEngineCore::finish(std::shared_ptr<HttpTransfer> tp, CURLcode result, std::exception_ptr error) {
  HttpTransfer& t = *tp;
  curl_multi_remove_handle(multi->handle, t.easy);
  if (result == CURLE_OK) read_head(t);
  active.erase(t.easy);
  release_handles(t);

  if (!error && result != CURLE_OK) {
    error = std::make_exception_ptr(HttpError(result, t.errbuf[0] ? t.errbuf : curl_easy_strerror(result)));
  }

  if (t.mode == TransferMode::file) {
    if (t.out) {
      if (std::fclose(t.out) != 0 && !error) {
        error = std::make_exception_ptr(HttpError(CURLE_WRITE_ERROR, std::string("写入文件失败: ") + std::strerror(errno)));
      }
      t.out = nullptr;
      std::error_code ec;
      if (!error) std::filesystem::rename(t.part_file, t.file, ec);
      if (ec) error = std::make_exception_ptr(HttpError(CURLE_WRITE_ERROR, "无法保存文件 " + t.file.string() + ": " + utils::failure_words(ec)));
      if (error) std::filesystem::remove(t.part_file, ec);
      if (!error) report_progress(t, true);
    } else if (!error && t.response.status >= 200 && t.response.status < 300) {
      // An empty 2xx body never reached the write callback: the file exists all the same.
      FILE* f = std::fopen(t.file.c_str(), "wb");
      if (!f || std::fclose(f) != 0) {
        error = std::make_exception_ptr(HttpError(CURLE_WRITE_ERROR, "无法写入文件 " + t.file.string()));
      }
    }
  }

  if (t.mode == TransferMode::stream) {
    t.finished = true;
    t.error = error;
    t.chunk.complete(error, std::nullopt, deferred);
    t.done.complete(error, {}, deferred);  // no effect once the head was delivered
  } else if (error) {
    t.done.complete(error, {}, deferred);
  } else {
    t.done.complete(nullptr, std::move(t.response), deferred);
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Keeps the engine of one loop; destroying the loop closes it.
class LoopEngineService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // The reactor is registered first so that it outlives this service at shutdown.
  explicit LoopEngineService(asio::execution_context& ctx) : service(ctx) { asio::use_service<asio::detail::reactor>(ctx); }

  // The loop's engine, made on first use with the executor of the first caller on this loop.
  std::shared_ptr<HttpEngineCore> core(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (!core_) {
      core_ = std::make_shared<HttpEngineCore>(asio::prefer(ex, asio::execution::outstanding_work.untracked));
      Globals& g = globals();
      std::lock_guard glock(g.mu);
      std::erase_if(g.loops, [](const auto& w) { return w.expired(); });
      g.loops.push_back(core_);
    }
    return core_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<HttpEngineCore> core;
    {
      std::lock_guard lock(mu_);
      core = core_;
    }
    if (core) core->close();
  }

  std::mutex mu_;
  std::shared_ptr<HttpEngineCore> core_;
};

awaitable<std::shared_ptr<HttpEngineCore>> current_core() {
  auto ex = co_await asio::this_coro::executor;
  co_return asio::use_service<LoopEngineService>(asio::query(ex, asio::execution::context)).core(ex);
}

bool engine_stopping() {
  Globals& g = globals();
  std::lock_guard lock(g.mu);
  return g.stopping;
}

// Starts `t` on `core` and waits for its response (or its head, for a stream).
awaitable<HttpResponse> submit(std::shared_ptr<HttpEngineCore> core, std::shared_ptr<HttpTransfer> t) {
  if (engine_stopping()) std::rethrow_exception(shutdown_error());
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpResponse)>(
      [core, t](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        HttpEngineCore::Locked lock(*core, false);
        t->done.set(std::move(handler), ex);
        if (auto slot = t->done.handler->get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak_core = std::weak_ptr(core), weak = std::weak_ptr(t)](asio::cancellation_type type) {
            auto c = weak_core.lock();
            auto tr = weak.lock();
            if (type != asio::cancellation_type::none && c && tr) c->cancel(tr);
          });
        }
        if (core->dead) {
          t->done.complete(shutdown_error(), {}, core->deferred);
          return;
        }
        core->start(t);
      },
      asio::use_awaitable);
}

std::shared_ptr<HttpTransfer> make_transfer(HttpRequest request, TransferMode mode) {
  auto t = std::make_shared<HttpTransfer>();
  t->request = std::move(request);
  t->mode = mode;
  return t;
}

std::mutex g_responder_mutex;
std::shared_ptr<const HttpResponder> g_responder;

std::shared_ptr<const HttpResponder> test_responder() {
  std::lock_guard lock(g_responder_mutex);
  return g_responder;
}

}  // namespace

void set_http_responder_for_tests(HttpResponder responder) {
  std::lock_guard lock(g_responder_mutex);
  g_responder = responder ? std::make_shared<const HttpResponder>(std::move(responder)) : nullptr;
}

HttpStream::HttpStream(std::shared_ptr<HttpEngineCore> core, std::shared_ptr<HttpTransfer> transfer, HttpResponse head)
    : core_(std::move(core)), transfer_(std::move(transfer)), head_(std::move(head)) {}

HttpStream::~HttpStream() { close(); }

void HttpStream::close() {
  if (!transfer_) return;
  core_->cancel(transfer_);
  transfer_.reset();
}

awaitable<std::optional<std::string>> HttpStream::next_chunk() {
  if (!transfer_) co_return std::nullopt;
  auto core = core_;
  auto t = transfer_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<std::string>)>(
      [core, t](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        HttpEngineCore::Locked lock(*core, false);
        t->chunk.set(std::move(handler), ex);
        if (!t->chunks.empty()) {
          std::string piece = std::move(t->chunks.front());
          t->chunks.pop_front();
          t->queued -= piece.size();
          t->chunk.complete(nullptr, std::move(piece), core->deferred);
          if (t->paused && t->queued <= kStreamLowWater && t->easy && !core->dead) {
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
          }
        } else if (t->finished || core->dead) {
          t->chunk.complete(t->finished ? t->error : shutdown_error(), std::nullopt, core->deferred);
        } else if (auto slot = t->chunk.handler->get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak_core = std::weak_ptr(core), weak = std::weak_ptr(t)](asio::cancellation_type type) {
            auto c = weak_core.lock();
            auto tr = weak.lock();
            if (type != asio::cancellation_type::none && c && tr) c->cancel(tr);
          });
        }
      },
      asio::use_awaitable);
}

awaitable<HttpResponse> http_request(HttpRequest request) {
  if (const auto responder = test_responder()) co_return co_await (*responder)(std::move(request));
  auto core = co_await current_core();
  co_return co_await submit(core, make_transfer(std::move(request), TransferMode::buffer));
}

awaitable<HttpResponse> http_download(HttpRequest request, std::filesystem::path file, HttpProgress progress) {
  auto core = co_await current_core();
  auto t = make_transfer(std::move(request), TransferMode::file);
  t->file = std::move(file);
  t->progress = std::move(progress);
  co_return co_await submit(core, t);
}

awaitable<std::unique_ptr<HttpStream>> http_open_stream(HttpRequest request) {
  auto core = co_await current_core();
  auto t = make_transfer(std::move(request), TransferMode::stream);
  HttpResponse head = co_await submit(core, t);
  co_return std::make_unique<HttpStream>(core, t, std::move(head));
}

void shutdown_http_engine(std::chrono::milliseconds deadline) {
  Globals& g = globals();
  std::vector<std::shared_ptr<HttpEngineCore>> loops;
  {
    std::lock_guard lock(g.mu);
    g.stopping = true;
    for (auto& w : g.loops) {
      if (auto c = w.lock()) loops.push_back(std::move(c));
    }
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto busy = [&] {
    return std::any_of(loops.begin(), loops.end(), [](const auto& c) { return c->running() > 0; });
  };
  while (busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& c : loops) c->abort_all(shutdown_error());
  std::vector<std::unique_ptr<CurlMulti>> parked;
  {
    std::lock_guard lock(g.mu);
    parked.swap(g.parked);
  }
  parked.clear();
  std::lock_guard lock(g.mu);
  g.stopping = false;
}

}  // namespace mirawen::vidkit
