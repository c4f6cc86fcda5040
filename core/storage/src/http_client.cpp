#include "vorel/storage/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "text.hpp"
#include "vorel/storage/stall.hpp"

namespace vorel::storage {

namespace asio = boost::asio;

namespace detail {

extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

std::mutex g_test_roots_mutex;
std::string g_test_roots;  // extra PEM added by tests
std::uint64_t g_test_roots_generation = 0;

// Unread body held per response before the transfer is paused.
constexpr std::size_t kMaxBufferedBody = 4 * 1024 * 1024;
// Bytes curl reads from the socket at once.
constexpr long kCurlBufferSize = 1024 * 1024;
// Size up to which small writes are joined into one piece of body.
constexpr std::size_t kPieceBytes = 256 * 1024;
// A paused transfer goes on once the reader has brought the unread body
// down to this.
constexpr std::size_t kResumeBelow = kMaxBufferedBody / 2;
// Body of a followed redirect read (and dropped) before its connection is
// given up instead.
constexpr std::size_t kMaxDrainedRedirectBody = 64 * 1024;
// At most 20 redirects: 21 URLs in one exchange.
constexpr std::size_t kMaxUrlsPerExchange = 21;

std::atomic<std::uint64_t> g_wait_ids{0};

HttpError sending_failed() {
  return HttpError::other("error sending request");
}
HttpError sink_stopped() {
  return HttpError::other(std::string(kSinkStoppedText));
}
HttpError decoding_failed() {
  return HttpError::other("error decoding response body");
}
HttpError builder_failed() {
  return HttpError::other("builder error");
}
HttpError abandoned() {
  return HttpError::other("request abandoned");
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool valid_request_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return false;
  return true;
}

bool visible_response_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The URL in curl's normalised text form, or nothing when it does not parse.
std::optional<std::string> normalize_url(const std::string& text) {
  UrlHandle u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return u.get(CURLUPART_URL);
}

// `location` resolved against `base`.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (u.h == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return u.get(CURLUPART_URL);
}

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const std::string& url) {
  UrlHandle u;
  Origin o;
  if (u.h == nullptr ||
      curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return o;
  o.scheme = detail::ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  o.host = detail::ascii_lower(u.get(CURLUPART_HOST).value_or(""));
  char* port = nullptr;
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    o.port = port;
    curl_free(port);
  }
  return o;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct PreparedRequest {
  std::string url;  // normalised
  HttpMethod method = HttpMethod::GET;
  std::optional<std::string> body;
  HeaderPairs headers;
  std::shared_ptr<StallClock> activity;
};

std::expected<PreparedRequest, HttpError> prepare(HttpRequest request) {
  auto url = normalize_url(request.url);
  if (!url) return std::unexpected(HttpError::other("invalid URL"));
  auto scheme = origin_of(*url).scheme;
  if (scheme != "http" && scheme != "https") return std::unexpected(builder_failed());
  for (const auto& [name, value] : request.headers)
    if (!valid_header_name(name) || !valid_request_header_value(value))
      return std::unexpected(builder_failed());
  return PreparedRequest{std::move(*url), request.method, std::move(request.body),
                         std::move(request.headers), std::move(request.activity)};
}

struct Head {
  std::string status_text;
  HeaderPairs headers;
  std::uint16_t status = 0;
  bool redirected = false;
};

using HeadResult = std::expected<Head, HttpError>;

template <class Result>
struct Waiter {
  using Handler = asio::any_completion_handler<void(Result)>;
  Handler handler;
  std::uint64_t id = 0;

  Waiter() = default;
  Waiter(Handler h, std::uint64_t i) : handler(std::move(h)), id(i) {}
  Waiter(Waiter&& o) noexcept : handler(std::move(o.handler)), id(o.id) {}
  // Through swap: the move assignment of Boost 1.81's any_completion_handler
  // recurses without end.
  Waiter& operator=(Waiter&& o) noexcept {
    Handler taken(std::move(o.handler));
    handler.swap(taken);
    id = o.id;
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// Hands the result to the waiting coroutine on its own executor, never
// inline: the strand may be inside a curl call.
template <class Result>
void complete(Waiter<Result>& waiter, Result result, const asio::any_io_executor& fallback) {
  auto handler = std::move(waiter.handler);
  waiter.handler = nullptr;
  waiter.id = 0;
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(fallback,
             asio::bind_executor(ex, [h = std::move(handler), r = std::move(result)]() mutable {
               std::move(h)(std::move(r));
             }));
}

}  // namespace

class Transfer;

// One curl multi handle driven by the io_context through one strand. Every
// member is touched on the strand only (or by the destructor, once nothing
// else refers to the engine).
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  explicit CurlEngine(asio::any_io_executor ex)
      : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_) {}
  ~CurlEngine();

  bool init();
  Strand& strand() { return strand_; }
  const asio::any_io_executor& executor() const { return executor_; }
  static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* userp);

  bool add(const std::shared_ptr<Transfer>& t);
  void remove(Transfer* t);

 private:
  struct Watch {
    Watch(Strand& s, curl_socket_t f) : desc(s), fd(f) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int want = 0;
    // Per direction (0 read, 1 write): a wait or action is under way, and
    // the generation that outdates waits armed earlier.
    bool pending[2] = {false, false};
    std::uint64_t generation[2] = {0, 0};
    bool closed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* clientp, curl_socket_t s);
  static int on_prereq(void* clientp, char* peer_ip, char* local_ip, int peer_port, int local_port);
  static int on_resolver_start(void* resolver_state, void* reserved, void* userp);
  void mark_lookup_descriptors();

  void socket_action(curl_socket_t s, int events);
  void check_done();
  void arm(const std::shared_ptr<Watch>& w);
  void arm_direction(const std::shared_ptr<Watch>& w, int d);
  void post_action(const std::shared_ptr<Watch>& w, int d);
  void run_action(const std::shared_ptr<Watch>& w, int d, bool failed);
  void drop_watch(curl_socket_t s);
  void note_kept_connection(curl_socket_t s);
  void retire_idle_with_input();

  friend class Transfer;

  asio::any_io_executor executor_;
  Strand strand_;
  asio::steady_timer timer_;
  bool timer_pending_ = false;
  std::chrono::steady_clock::time_point timer_due_{};
  bool immediate_pending_ = false;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  // Both ends of a connection, as curl names them when it starts a request.
  struct Ends {
    std::string peer_ip, local_ip;
    int peer_port = 0, local_port = 0;
    friend bool operator==(const Ends&, const Ends&) = default;
  };
  // HTTP/1 connections left in curl's cache after a finished exchange and
  // not taken up by another since.
  std::unordered_map<curl_socket_t, Ends> idle_;
  // The descriptors open when the oldest name lookup whose socket pair is not
  // yet marked began (sorted); nothing when none is pending.
  std::optional<std::vector<int>> before_lookup_;
};

// One exchange: the request, its redirect hops, the response head and the
// body read so far.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<CurlEngine> engine, RedirectMode mode, PreparedRequest request)
      : engine_(std::move(engine)), mode_(mode), request_(std::move(request)) {
    visited_.push_back(request_.url);
    original_url_ = request_.url;
  }
  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
  }

  CurlEngine::Strand& strand() { return engine_->strand(); }
  CURL* easy() const { return easy_; }

  void begin_head_wait(Waiter<HeadResult> w) {
    head_waiter_ = std::move(w);
    if (!configure_hop()) {
      finish_with(builder_failed());
      return;
    }
    if (!engine_->add(shared_from_this())) finish_with(sending_failed());
  }

  void begin_chunk_wait(Waiter<BodyChunk> w) {
    std::unique_lock lock(body_mutex_);
    if (!queue_.empty()) {
      std::string piece = take_front_locked();
      bool resume = paused_ && queued_bytes_ <= kResumeBelow;
      if (resume) paused_ = false;
      lock.unlock();
      complete(w, BodyChunk(std::optional<std::string>(std::move(piece))), engine_->executor());
      if (resume && in_multi_) curl_easy_pause(easy_, CURLPAUSE_CONT);
      return;
    }
    lock.unlock();
    if (finished_) {
      if (failure_)
        complete(w, BodyChunk(std::unexpected(*failure_)), engine_->executor());
      else
        complete(w, BodyChunk(std::optional<std::string>()), engine_->executor());
      return;
    }
    chunk_waiter_ = std::move(w);
  }

  // From now on the body goes to `sink` inside curl's write callback; what
  // is queued already goes first.
  void begin_sink(Waiter<DrainResult> w, BodySink sink) {
    std::deque<std::string> held;
    bool resume = false;
    {
      std::lock_guard lock(body_mutex_);
      held.swap(queue_);
      queued_bytes_ = 0;
      resume = paused_;
      paused_ = false;
    }
    for (const std::string& piece : held) {
      if (!sink(piece.data(), piece.size())) {
        complete(w, DrainResult(std::unexpected(sink_stopped())), engine_->executor());
        abort(sink_stopped());
        return;
      }
      sunk_ += piece.size();
    }
    if (finished_) {
      complete(w, failure_ ? DrainResult(std::unexpected(*failure_)) : DrainResult(sunk_),
               engine_->executor());
      return;
    }
    sink_ = std::move(sink);
    sink_waiter_ = std::move(w);
    if (resume && in_multi_) curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  // The reading task, on any thread: the next piece when one is ready, with
  // no trip through the strand. Refilling resumes once half is read.
  std::optional<std::string> try_take() {
    std::unique_lock lock(body_mutex_);
    if (queue_.empty()) return std::nullopt;
    std::string piece = take_front_locked();
    bool resume = paused_ && !resume_posted_ && queued_bytes_ <= kResumeBelow;
    if (resume) resume_posted_ = true;
    lock.unlock();
    if (resume) {
      auto strand = engine_->strand();
      asio::post(strand, [self = shared_from_this()] { self->resume(); });
    }
    return piece;
  }

  // The awaiting operation with this id was cancelled: the exchange ends.
  void cancel_wait(std::uint64_t id) {
    if ((head_waiter_ && head_waiter_.id == id) || (chunk_waiter_ && chunk_waiter_.id == id) ||
        (sink_waiter_ && sink_waiter_.id == id))
      abort(HttpError::other("request cancelled"));
  }

  // Ends the exchange at whatever point it has reached.
  void abort(HttpError reason = abandoned()) {
    auto self = shared_from_this();
    if (in_multi_) engine_->remove(this);
    if (!finished_) finish_with(std::move(reason));
  }

  void on_done(CURLcode rc) {
    in_multi_ = false;
    if (redirect_to_) {
      follow_redirect();
      return;
    }
    if (pending_failure_) {
      finish_with(*pending_failure_);
    } else if (rc == CURLE_OK && head_done_) {
      finished_ = true;
      if (chunk_waiter_ && !deliver_to_waiter())
        complete(chunk_waiter_, BodyChunk(std::optional<std::string>()), engine_->executor());
      if (sink_waiter_) complete(sink_waiter_, DrainResult(sunk_), engine_->executor());
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      finish_with(HttpError::timed_out());
    } else {
      finish_with(head_done_ ? decoding_failed() : sending_failed());
    }
  }

  void set_in_multi(bool v) { in_multi_ = v; }

 private:
  static size_t header_callback(char* data, size_t size, size_t n, void* userp) {
    if (auto& clock = static_cast<Transfer*>(userp)->request_.activity) clock->touch();
    return static_cast<Transfer*>(userp)->on_header(std::string_view(data, size * n));
  }
  static size_t write_callback(char* data, size_t size, size_t n, void* userp) {
    if (auto& clock = static_cast<Transfer*>(userp)->request_.activity) clock->touch();
    return static_cast<Transfer*>(userp)->on_write(data, size * n);
  }

  // curl's progress report: a change in the bytes sent or received is
  // activity (the body going out counts as much as the answer coming in).
  static int progress_callback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t,
                               curl_off_t ulnow) {
    auto* self = static_cast<Transfer*>(userp);
    if (dlnow != self->seen_down_ || ulnow != self->seen_up_) {
      self->seen_down_ = dlnow;
      self->seen_up_ = ulnow;
      self->request_.activity->touch();
    }
    return 0;
  }

  std::string take_front_locked() {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= piece.size();
    return piece;
  }

  void resume() {
    {
      std::lock_guard lock(body_mutex_);
      resume_posted_ = false;
      if (!paused_) return;
      paused_ = false;
    }
    if (in_multi_) curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data at once
  }

  void finish_with(HttpError error) {
    finished_ = true;
    failure_ = error;
    {
      std::lock_guard lock(body_mutex_);
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (head_waiter_)
      complete(head_waiter_, HeadResult(std::unexpected(error)), engine_->executor());
    if (chunk_waiter_)
      complete(chunk_waiter_, BodyChunk(std::unexpected(error)), engine_->executor());
    if (sink_waiter_)
      complete(sink_waiter_, DrainResult(std::unexpected(error)), engine_->executor());
  }

  std::size_t on_header(std::string_view line) {
    if (head_done_ || redirect_to_) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      raw_headers_.clear();
      location_.reset();
      return line.size();
    }
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return on_head_end() ? line.size() : 0;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return line.size();
    std::string_view name = text.substr(0, colon);
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!valid_header_name(name)) return line.size();
    std::string lower = detail::ascii_lower(name);
    if (lower == "location" && !location_) location_ = std::string(value);
    if (visible_response_header_value(value))
      raw_headers_.emplace_back(std::move(lower), std::string(value));
    return line.size();
  }

  // The end of one response head. Returns false to stop the transfer.
  bool on_head_end() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {  // interim answer; the real one follows
      raw_headers_.clear();
      location_.reset();
      return true;
    }
    if (is_redirect_status(status) && location_) {
      if (auto next = resolve_url(request_.url, *location_)) return plan_redirect(status, *next);
    }
    head_done_ = true;
    Head head;
    head.status = static_cast<std::uint16_t>(status);
    head.status_text = std::string(http_reason_phrase(head.status));
    head.redirected = request_.url != original_url_;
    // Values of one name stand together, names in the order first seen.
    for (std::size_t i = 0; i < raw_headers_.size(); ++i) {
      const std::string& name = raw_headers_[i].first;
      bool seen = false;
      for (std::size_t k = 0; k < i && !seen; ++k) seen = raw_headers_[k].first == name;
      if (seen) continue;
      for (std::size_t k = i; k < raw_headers_.size(); ++k)
        if (raw_headers_[k].first == name) head.headers.push_back(raw_headers_[k]);
    }
    raw_headers_.clear();
    if (head_waiter_) complete(head_waiter_, HeadResult(std::move(head)), engine_->executor());
    return true;
  }

  bool plan_redirect(long status, const std::string& next) {
    if (mode_ == RedirectMode::Refuse || visited_.size() >= kMaxUrlsPerExchange) {
      pending_failure_ = HttpError::redirect_refused();
      return false;
    }
    Origin from = origin_of(request_.url), to = origin_of(next);
    // http and https only, and never from https down to http.
    if ((to.scheme != "http" && to.scheme != "https") ||
        (from.scheme == "https" && to.scheme == "http")) {
      pending_failure_ = HttpError::redirect_refused();
      return false;
    }
    // Credentials do not travel to another origin.
    if (!(from == to)) {
      std::erase_if(request_.headers, [](const auto& h) {
        return detail::ascii_iequals(h.first, "authorization") ||
               detail::ascii_iequals(h.first, "cookie") ||
               detail::ascii_iequals(h.first, "cookie2") ||
               detail::ascii_iequals(h.first, "proxy-authorization") ||
               detail::ascii_iequals(h.first, "www-authenticate");
      });
    }
    // 303, and 301/302 after a POST, continue as a GET without the body.
    if (status == 303 ||
        ((status == 301 || status == 302) && request_.method == HttpMethod::POST)) {
      request_.method = HttpMethod::GET;
      request_.body.reset();
      std::erase_if(request_.headers, [](const auto& h) {
        return detail::ascii_iequals(h.first, "content-type") ||
               detail::ascii_iequals(h.first, "content-length") ||
               detail::ascii_iequals(h.first, "content-encoding") ||
               detail::ascii_iequals(h.first, "content-language") ||
               detail::ascii_iequals(h.first, "content-location");
      });
    }
    // The short body of the redirect is read and dropped so that the
    // connection can carry the next request.
    redirect_to_ = next;
    return true;
  }

  void follow_redirect() {
    request_.url = std::move(*redirect_to_);
    redirect_to_.reset();
    drained_ = 0;
    visited_.push_back(request_.url);
    raw_headers_.clear();
    location_.reset();
    if (!configure_hop()) {
      finish_with(builder_failed());
      return;
    }
    if (!engine_->add(shared_from_this())) finish_with(sending_failed());
  }

  std::size_t on_write(const char* data, std::size_t n) {
    if (redirect_to_) {
      drained_ += n;
      return drained_ > kMaxDrainedRedirectBody ? 0 : n;  // a long one ends the connection
    }
    if (!head_done_ || finished_) return n;
    if (sink_) {
      // Consumed where it arrives: no copy into the queue.
      if (!sink_(data, n)) {
        pending_failure_ = sink_stopped();
        return 0;  // curl ends the transfer with a write error
      }
      sunk_ += n;
      return n;
    }
    std::lock_guard lock(body_mutex_);
    if (!queue_.empty() && queued_bytes_ + n > kMaxBufferedBody) {
      // The reader is behind: hold the transfer until it asks for more.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Small writes (TLS hands over one 16 KiB record at a time) are joined
    // into pieces of up to kPieceBytes, so the reader takes fewer, larger
    // chunks.
    if (!queue_.empty() && queue_.back().size() + n <= kPieceBytes) {
      queue_.back().append(data, n);
    } else if (n >= kPieceBytes) {
      queue_.emplace_back(data, n);
    } else {
      queue_.emplace_back().reserve(kPieceBytes);
      queue_.back().append(data, n);
    }
    queued_bytes_ += n;
    // A waiting reader is served once curl's current pass has handed over
    // what it read, not once per write.
    if (chunk_waiter_ && !flush_posted_) {
      flush_posted_ = true;
      asio::defer(engine_->strand(), [self = shared_from_this()] { self->flush_to_waiter(); });
    }
    return n;
  }

  // Hands the oldest piece to a waiting reader; false when none is queued.
  bool deliver_to_waiter() {
    std::unique_lock lock(body_mutex_);
    if (queue_.empty()) return false;
    std::string piece = take_front_locked();
    bool resume = paused_ && queued_bytes_ <= kResumeBelow;
    if (resume) paused_ = false;
    lock.unlock();
    complete(chunk_waiter_, BodyChunk(std::optional<std::string>(std::move(piece))),
             engine_->executor());
    if (resume && in_multi_) curl_easy_pause(easy_, CURLPAUSE_CONT);
    return true;
  }

  void flush_to_waiter() {
    flush_posted_ = false;
    if (chunk_waiter_) deliver_to_waiter();
  }

  // Sets up the easy handle for the current URL, method, body and headers.
  bool configure_hop() {
    if (!easy_) {
      easy_ = curl_easy_init();
      if (!easy_) return false;
      bool ok =
          curl_easy_setopt(easy_, CURLOPT_PRIVATE, this) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_callback) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_callback) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kCurlBufferSize) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlEngine::on_open_socket) ==
              CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close_socket) ==
              CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, engine_.get()) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlEngine::on_prereq) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_PREREQDATA, engine_.get()) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION,
                           &CurlEngine::on_resolver_start) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, engine_.get()) == CURLE_OK &&
          // Only the built-in roots: neither the system's file nor its folder.
          curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &CurlEngine::on_ssl_context) ==
              CURLE_OK &&
          curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, engine_.get()) == CURLE_OK;
      if (!ok) return false;
    }
    if (curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()) != CURLE_OK) return false;
    if (request_.activity) {
      seen_down_ = seen_up_ = -1;
      if (curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback) !=
              CURLE_OK ||
          curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this) != CURLE_OK ||
          curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
        return false;
    }

    if (header_list_) {
      curl_slist_free_all(header_list_);
      header_list_ = nullptr;
    }
    bool has_content_type = false;
    for (const auto& [name, value] : request_.headers) {
      if (detail::ascii_iequals(name, "content-type")) has_content_type = true;
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(header_list_, line.c_str());
      if (!next) return false;
      header_list_ = next;
    }
    // curl's own additions that the request did not ask for.
    for (const char* off : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
      if (!off) continue;
      curl_slist* next = curl_slist_append(header_list_, off);
      if (!next) return false;
      header_list_ = next;
    }
    if (curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_) != CURLE_OK) return false;

    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
    if (request_.method == HttpMethod::POST || request_.body) {
      const std::string& body = request_.body ? *request_.body : empty_body_;
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
      if (request_.method == HttpMethod::GET) curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "GET");
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    return true;
  }

  std::shared_ptr<CurlEngine> engine_;
  RedirectMode mode_;
  PreparedRequest request_;
  std::string original_url_;
  std::vector<std::string> visited_;
  const std::string empty_body_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_off_t seen_down_ = -1;  // the progress report's last counts
  curl_off_t seen_up_ = -1;
  bool in_multi_ = false;

  HeaderPairs raw_headers_;
  std::optional<std::string> location_;
  std::optional<std::string> redirect_to_;
  std::size_t drained_ = 0;
  std::optional<HttpError> pending_failure_;
  bool head_done_ = false;

  // Unread body in the pieces curl handed over. Pieces stay below the
  // allocator's mmap threshold, so their memory is reused instead of being
  // mapped and faulted in afresh for every piece.
  // Shared with the reading task under body_mutex_ (everything else of the
  // transfer is the strand's alone).
  std::mutex body_mutex_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  bool resume_posted_ = false;
  bool flush_posted_ = false;  // the strand's
  bool finished_ = false;
  std::optional<HttpError> failure_;

  Waiter<HeadResult> head_waiter_;
  Waiter<BodyChunk> chunk_waiter_;

  // The sink that takes the body inside the write callback (the strand's).
  BodySink sink_;
  std::uint64_t sunk_ = 0;
  Waiter<DrainResult> sink_waiter_;
};

// ---------------------------------------------------------------------------

namespace {

// The descriptors open in this process now (but for the listing's own).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Marks close-on-exec what has opened since `before` (sorted) without it:
// every descriptor of ours has it from the start, so what lacks it is curl's.
void mark_opened_since(const std::vector<int>& before, bool sockets_only) {
  for (int fd : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    if (sockets_only) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    }
    if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC))
      (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

bool CurlEngine::init() {
  // curl's multi handle opens a socket pair to be woken by, without
  // close-on-exec: what opened meanwhile is marked, so that no process the
  // program starts (the window's web engine starts its own with the
  // descriptors it finds open) holds it. A descriptor another thread opened
  // meanwhile is one that should be close-on-exec as well.
  const std::vector<int> before = open_descriptors();
  multi_ = curl_multi_init();
  mark_opened_since(before, false);
  if (!multi_) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return true;
}

namespace {

// The built-in roots (and a test's): parsed on the first TLS connection of
// the process and shared by every client after that; parsed again only when
// a test adds roots. Returns a new reference, or null when nothing parses.
X509_STORE* acquire_roots() {
  static X509_STORE* cached = nullptr;
  static std::uint64_t cached_generation = 0;
  std::lock_guard lock(g_test_roots_mutex);
  if (!cached || cached_generation != g_test_roots_generation) {
    std::string pem(reinterpret_cast<const char*>(kCaBundle), kCaBundleSize);
    pem += '\n';
    pem += g_test_roots;
    X509_STORE* store = X509_STORE_new();
    BIO* bio = store ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr;
    STACK_OF(X509_INFO)* infos =
        bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (added == 0) {
      if (store) X509_STORE_free(store);
      return nullptr;
    }
    if (cached) X509_STORE_free(cached);  // connections keep their own references
    cached = store;
    cached_generation = g_test_roots_generation;
  }
  X509_STORE_up_ref(cached);
  return cached;
}

}  // namespace

CURLcode CurlEngine::on_ssl_context(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = acquire_roots();
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);  // takes the reference
  return CURLE_OK;
}

CurlEngine::~CurlEngine() {
  // Closes the cached connections; the close callback still finds the
  // watches, so every descriptor leaves the reactor before its socket closes.
  if (multi_) curl_multi_cleanup(multi_);
  for (auto& [fd, w] : watches_) {
    w->closed = true;
    w->desc.release();
  }
  watches_.clear();
  timer_.cancel();
}

bool CurlEngine::add(const std::shared_ptr<Transfer>& t) {
  retire_idle_with_input();
  active_[t.get()] = t;
  if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) {
    active_.erase(t.get());
    return false;
  }
  t->set_in_multi(true);
  return true;
}

void CurlEngine::remove(Transfer* t) {
  curl_multi_remove_handle(multi_, t->easy());
  t->set_in_multi(false);
  active_.erase(t);  // may release the last reference; callers hold their own
}

void CurlEngine::socket_action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  check_done();
}

void CurlEngine::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    // The connection curl keeps for the next exchange, if any (known only
    // while the handle is still in the multi handle).
    curl_socket_t kept = CURL_SOCKET_BAD;
    long version = 0;
    if (rc == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1))
      curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept);
    std::shared_ptr<Transfer> t = it->second;
    remove(raw);
    if (kept != CURL_SOCKET_BAD) note_kept_connection(kept);
    t->on_done(rc);
  }
}

int CurlEngine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlEngine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->drop_watch(s);
    return 0;
  }
  self->idle_.erase(s);  // an exchange runs on it again
  auto& w = self->watches_[s];
  if (!w) {
    // Every socket of ours is close-on-exec from the start; one that is not
    // is the read end of a name lookup's socket pair.
    if (const int flags = ::fcntl(s, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) {
      (void)::fcntl(s, F_SETFD, flags | FD_CLOEXEC);
      self->mark_lookup_descriptors();
    }
    w = std::make_shared<Watch>(self->strand_, s);
    boost::system::error_code ec;
    w->desc.assign(s, ec);
    if (ec) {
      self->watches_.erase(s);
      return -1;
    }
  }
  if (w->want != what) {
    // Waits armed for the old interest are ignored from now on.
    w->want = what;
    for (int d = 0; d < 2; ++d) {
      ++w->generation[d];
      w->pending[d] = false;
    }
    boost::system::error_code ignored;
    w->desc.cancel(ignored);
  }
  self->arm(w);
  return 0;
}

namespace {

bool ready_now(curl_socket_t fd, int d) {
  pollfd p{fd, static_cast<short>(d == 0 ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

void CurlEngine::arm(const std::shared_ptr<Watch>& w) {
  arm_direction(w, 0);
  arm_direction(w, 1);
}

// The reactor is edge-triggered: readiness that arrives before a wait is
// queued can be consumed unseen. So the socket is polled once before and once
// after queueing the wait, and acted on at once when it is already ready.
void CurlEngine::arm_direction(const std::shared_ptr<Watch>& w, int d) {
  if (!(w->want & (d == 0 ? CURL_POLL_IN : CURL_POLL_OUT)) || w->pending[d] || w->closed) return;
  w->pending[d] = true;
  if (ready_now(w->fd, d)) {
    post_action(w, d);
    return;
  }
  w->desc.async_wait(
      d == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      asio::bind_executor(strand_, [weak = weak_from_this(), w, d,
                                    gen = w->generation[d]](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || w->closed || gen != w->generation[d]) return;
        w->pending[d] = false;
        if (ec == asio::error::operation_aborted) {
          self->arm(w);
          return;
        }
        self->run_action(w, d, static_cast<bool>(ec));
      }));
  if (ready_now(w->fd, d)) {
    ++w->generation[d];  // the wait just queued is outdated
    post_action(w, d);
  }
}

void CurlEngine::post_action(const std::shared_ptr<Watch>& w, int d) {
  asio::defer(strand_, [weak = weak_from_this(), w, d, gen = w->generation[d]] {
    auto self = weak.lock();
    if (!self || w->closed || gen != w->generation[d]) return;
    w->pending[d] = false;
    self->run_action(w, d, false);
  });
}

void CurlEngine::run_action(const std::shared_ptr<Watch>& w, int d, bool failed) {
  socket_action(w->fd, failed ? CURL_CSELECT_ERR : (d == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
  if (!w->closed) arm(w);
}

void CurlEngine::drop_watch(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  it->second->closed = true;
  it->second->desc.release();  // leaves the reactor; the socket stays curl's
  watches_.erase(it);
}

// curl asks for a call after `timeout_ms` (0: as soon as possible, -1: no
// call needed). An early call is harmless, so a pending earlier timer is
// kept rather than re-armed for every request: re-arming costs system calls
// on each socket event.
int CurlEngine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlEngine*>(userp);
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    if (!self->immediate_pending_) {
      self->immediate_pending_ = true;
      asio::defer(self->strand_, [weak = self->weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->immediate_pending_ = false;
        s->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->timer_pending_ && self->timer_due_ <= due) return 0;
  self->timer_pending_ = true;
  self->timer_due_ = due;
  self->timer_.expires_at(due);
  self->timer_.async_wait(asio::bind_executor(
      self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;  // re-armed for an earlier time, or the engine is going
        auto s = weak.lock();
        if (!s) return;
        s->timer_pending_ = false;
        s->socket_action(CURL_SOCKET_TIMEOUT, 0);
      }));
  return 0;
}

// curl's threaded resolver makes a socket pair for each name lookup, without
// close-on-exec (libcurl 7.88), just after this callback, and hands its read
// end to on_socket in the same call: the descriptors open now tell that pair
// apart there, so that both its ends are marked before any process the
// program starts (the window's web engine starts its own with the
// descriptors it finds open) can take them along.
int CurlEngine::on_resolver_start(void*, void*, void* userp) {
  auto* self = static_cast<CurlEngine*>(userp);
  if (!self->before_lookup_) self->before_lookup_ = open_descriptors();
  return 0;
}

// Marks the sockets opened since the oldest pending lookup began that are not
// close-on-exec: the pairs of that lookup and of any begun after it.
void CurlEngine::mark_lookup_descriptors() {
  if (!before_lookup_) return;
  mark_opened_since(*before_lookup_, true);
  before_lookup_.reset();
}

curl_socket_t CurlEngine::on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec from the start, which curl does not ask for.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int CurlEngine::on_close_socket(void* clientp, curl_socket_t s) {
  auto* self = static_cast<CurlEngine*>(clientp);
  self->drop_watch(s);
  self->idle_.erase(s);
  return ::close(s);
}

// An idle HTTP/1 connection has nothing to read: bytes there are the rest of
// a body longer than its declared length (or the peer's close), and would be
// read as the start of the next answer. curl 7.88 reuses such a connection,
// so it is shut down here instead: curl then finds it dead, or retries the
// exchange on a fresh connection when sending on it fails.
namespace {

std::optional<std::pair<std::string, int>> address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, int>(text, ntohs(v4.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, int>(text, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

void CurlEngine::note_kept_connection(curl_socket_t s) {
  if (watches_.contains(s)) return;  // already carrying another exchange
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return;
  auto p = address_text(peer), l = address_text(local);
  if (!p || !l) return;
  idle_[s] = Ends{p->first, l->first, p->second, l->second};
  retire_idle_with_input();
}

// curl is about to send a request on a new or reused connection: a reused
// one is no longer idle. (A paused exchange need not have told the socket
// callback about its socket, so that is not enough.)
int CurlEngine::on_prereq(void* clientp, char* peer_ip, char* local_ip, int peer_port,
                          int local_port) {
  auto* self = static_cast<CurlEngine*>(clientp);
  if (!self->idle_.empty() && peer_ip && local_ip) {
    Ends ends{peer_ip, local_ip, peer_port, local_port};
    std::erase_if(self->idle_, [&](const auto& entry) { return entry.second == ends; });
  }
  return CURL_PREREQFUNC_OK;
}

void CurlEngine::retire_idle_with_input() {
  if (idle_.empty()) return;
  std::vector<pollfd> polls;
  polls.reserve(idle_.size());
  for (const auto& entry : idle_) polls.push_back(pollfd{entry.first, POLLIN, 0});
  if (::poll(polls.data(), polls.size(), 0) <= 0) return;
  for (const pollfd& p : polls) {
    if (p.revents == 0) continue;
    ::shutdown(p.fd, SHUT_RDWR);
    idle_.erase(p.fd);
  }
}

namespace {

// An awaitable wait on a transfer, begun on the strand. Cancelling the
// awaiting operation ends the exchange.
template <class Result, class Begin>
asio::awaitable<Result> wait_on(std::shared_ptr<Transfer> t, Begin begin) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [t, begin](auto handler) mutable {
        // Type-erase first: the erased handler owns the cancellation state
        // that the caller's signal reaches.
        asio::any_completion_handler<void(Result)> erased(std::move(handler));
        std::uint64_t id = ++g_wait_ids;
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t), strand = t->strand(),
                       id](asio::cancellation_type) {
            asio::post(strand, [weak, id] {
              if (auto t = weak.lock()) t->cancel_wait(id);
            });
          });
        }
        asio::defer(t->strand(), [t, begin, id, h = std::move(erased)]() mutable {
          begin(*t, Waiter<Result>{std::move(h), id});
        });
      },
      asio::use_awaitable);
}

class CurlBody final : public BodySource {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override {
    // Dropping the body ends the exchange; the strand owns the transfer.
    auto strand = t_->strand();
    asio::post(strand, [t = std::move(t_)] { t->abort(); });
  }

  asio::awaitable<BodyChunk> next_chunk() override {
    if (auto piece = t_->try_take()) co_return BodyChunk(std::move(piece));
    co_return co_await wait_on<BodyChunk>(
        t_, [](Transfer& t, Waiter<BodyChunk> w) { t.begin_chunk_wait(std::move(w)); });
  }

  // A plain function, not a coroutine: the sink passes straight into the
  // wait (g++ 12 destroys a coroutine argument made in the caller's co_await
  // expression twice).
  asio::awaitable<DrainResult> drain_into(BodySink sink) override {
    auto shared = std::make_shared<BodySink>(std::move(sink));
    return wait_on<DrainResult>(t_, [shared](Transfer& t, Waiter<DrainResult> w) {
      t.begin_sink(std::move(w), std::move(*shared));
    });
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

}  // namespace detail

HttpClient::HttpClient(std::shared_ptr<detail::CurlEngine> engine) : engine_(std::move(engine)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::build(
    asio::any_io_executor executor) {
  static std::once_flag once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return std::unexpected(HttpError::other("builder error"));
  auto engine = std::make_shared<detail::CurlEngine>(std::move(executor));
  if (!engine->init()) return std::unexpected(HttpError::other("builder error"));
  return std::make_shared<HttpClient>(std::move(engine));
}

asio::awaitable<std::expected<StreamingResponse, HttpError>> HttpClient::send(RedirectMode redirect,
                                                                              HttpRequest request) {
  auto prepared = detail::prepare(std::move(request));
  if (!prepared) co_return std::unexpected(prepared.error());
  auto t = std::make_shared<detail::Transfer>(engine_, redirect, std::move(*prepared));
  detail::HeadResult head = co_await detail::wait_on<detail::HeadResult>(
      t, [](detail::Transfer& tr, detail::Waiter<detail::HeadResult> w) {
        tr.begin_head_wait(std::move(w));
      });
  if (!head) co_return std::unexpected(head.error());
  StreamingResponse response;
  response.status_text = std::move(head->status_text);
  response.headers = std::move(head->headers);
  response.status = head->status;
  response.redirected = head->redirected;
  response.body = BodyStream(std::make_unique<detail::CurlBody>(std::move(t)));
  co_return response;
}

namespace testing {

void add_test_root_certificates(std::string_view pem) {
  std::lock_guard lock(detail::g_test_roots_mutex);
  detail::g_test_roots += '\n';
  detail::g_test_roots.append(pem);
  ++detail::g_test_roots_generation;
}

}  // namespace testing

}  // namespace vorel::storage
