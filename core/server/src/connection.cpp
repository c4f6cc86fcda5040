#include "connection.hpp"

#include "vorel/json/percent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "response_head.hpp"
#include "text.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/task_failure.hpp"
#include "vorel/server/dispatch.hpp"
#include "vorel/server/envelope.hpp"
#include "vorel/server/gesture_frame.hpp"
#include "vorel/server/gesture_ledger.hpp"
#include "vorel/server/server.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::server::detail {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Client messages on the events socket are read only to be dropped.
constexpr std::size_t kClientMessageLimit = 64 * 1024;
// Verb bodies up to this size are parsed on the connection's shard.
constexpr std::size_t kShardParseLimit = 64 * 1024;

// --- replies ---

Response base_response(http::status status, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  return res;
}

Response reply_no_store(http::status status, const VerbResult& result) {
  Response res = base_response(status, 11);
  res.body() = reply_envelope_text(result);
  return res;
}

Response json_response_no_store(http::status status, const json::Value& v) {
  Response res = base_response(status, 11);
  res.body() = json::to_compact_string(v);
  return res;
}

Response shell_error_reply(http::status status, std::string_view message, std::string_view code) {
  return json_response_no_store(status, coded_failure(message, code));
}

Response plain_text(http::status status, std::string_view body) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  return res;
}

void set_allow_origin(Response& res, std::string_view origin) {
  res.set(http::field::access_control_allow_origin, origin);
  res.insert(http::field::vary, "Origin");
}

Response method_not_allowed(std::string_view allow) {
  Response res = reply_no_store(http::status::method_not_allowed, verb_err("method not allowed"));
  res.set(http::field::allow, allow);
  return res;
}

// --- request inputs ---

std::optional<std::string_view> header_text(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  std::string_view v = it->value();
  if (!text::is_header_text(v)) return std::nullopt;
  return v;
}

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  if (json::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const json::Utf8Char c = json::decode_utf8(s, i);
    json::append_utf8(out, c.cp);
    i += c.size;
  }
  return out;
}

using json::percent_decode;

}  // namespace

struct Connection::Request {
  http::request_parser<http::string_body> parser;
  std::string path;                       // target without query (and without scheme/authority)
  std::optional<std::string> host;        // Host, else the target's authority
  std::optional<std::string> origin_raw;  // the Origin header as sent
  bool has_origin = false;

  const http::request<http::string_body>& msg() const { return parser.get(); }
  http::verb method() const { return parser.get().method(); }
  const http::fields& headers() const { return parser.get().base(); }
};

struct Connection::Events {
  explicit Events(beast::tcp_stream&& s) : ws(std::move(s)), send_timer(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer send_timer;
  EventSubscriber subscriber;
  bool sending = false;
  bool finished = false;
  std::chrono::steady_clock::time_point send_started;
  // When the client's last complete message or control frame arrived.
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
  bool stopped = false;
  bool client_gone = false;
  bool aborted = false;

  void abort() {
    aborted = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

Connection::Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket,
                       std::uint64_t id)
    : core_(std::move(core)),
      id_(id),
      ex_(socket.get_executor()),
      stream_(std::move(socket)),
      watch_timer_(ex_) {}

Connection::~Connection() {
  core_->connection_ended(id_, is_events_);
}

void Connection::on_stop() {
  stopping_ = true;
  if (events_) {
    events_->stopped = true;
    // A send that waits on a stalled client must not hold up the stop.
    if (events_->sending) {
      events_->abort();
    } else {
      events_->subscriber.interrupt();
    }
    return;
  }
  if (idle_) {
    boost::system::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
}

void Connection::close_now() {
  closed_ = true;
  if (events_) {
    events_->stopped = true;
    events_->abort();
    events_->subscriber.interrupt();
    return;
  }
  if (serving_done_) return;
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Connection::begin() {
  asio::co_spawn(ex_, run(shared_from_this()), runtime::report_task_failure_on_completion);
}

void Connection::give_way(Reason why) {
  asio::post(ex_, [self = shared_from_this(), why] {
    if (keeps_place(why, self->authenticated_, self->spoke_,
                    self->stream_.socket().native_handle())) {
      self->core_->door->spared(self->id_);
      return;
    }
    if (self->events_ || self->serving_done_) return;
    self->closed_ = true;
    boost::system::error_code ec;
    self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    self->stream_.socket().close(ec);
  });
}

void Connection::note_authenticated() {
  if (authenticated_) return;
  authenticated_ = true;
  core_->door->proven(id_);
}

void Connection::enter_phase(Phase p) {
  phase_ = p;
  idle_ = p == Phase::Idle;
  phase_started_ = last_progress_ = std::chrono::steady_clock::now();
  // Its first bytes are judged at once.
  if (p == Phase::Head && !spoke_) {
    spoke_ = true;
    if (authenticated_) return;
    const auto data = buffer_.cdata();
    core_->door->first_bytes(id_, {static_cast<const char*>(data.data()), data.size()});
  }
}

// One periodic check per connection instead of a timer per read keeps the
// request path cheap; deadlines are met to within the check interval.
asio::awaitable<void> Connection::watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
  const ServerCore& c = *core_;
  auto shortest = std::min(
      {c.head_timeout, c.body_idle_timeout, c.keep_alive_timeout, c.unauthenticated_idle_timeout});
  auto interval =
      std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (!serving_done_) {
    watch_timer_.expires_after(interval);
    co_await watch_timer_.async_wait(use_tuple);
    if (serving_done_) break;
    auto now = std::chrono::steady_clock::now();
    bool expired = false;
    switch (phase_) {
      case Phase::Idle:
        expired = now - phase_started_ >=
                  (authenticated_ ? c.keep_alive_timeout
                                  : std::min(c.keep_alive_timeout, c.unauthenticated_idle_timeout));
        break;
      case Phase::Head:
        expired = now - phase_started_ >= c.head_timeout;
        break;
      case Phase::Body:
        expired = now - last_progress_ >= c.body_idle_timeout ||
                  now - phase_started_ >= c.body_total_timeout;
        break;
      case Phase::Write:
        expired = now - phase_started_ >= c.body_total_timeout;
        break;
      case Phase::Busy:
        break;
    }
    if (!expired) continue;
    timed_out_ = true;
    boost::system::error_code ec;
    if (phase_ == Phase::Idle || phase_ == Phase::Write) {
      // Nothing to answer: an idle connection or a client that does not read.
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    } else {
      // The reader wakes and answers 408.
      stream_.socket().cancel(ec);
    }
  }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  asio::co_spawn(ex_, watchdog(self), runtime::report_task_failure_on_completion);
  // A failure here is a fault of the server, not of the client: it goes to
  // the task-failure handler (crash capture in the Core) and the connection
  // ends.
  try {
    co_await serve_http();
  } catch (...) {
    runtime::report_task_failure(std::current_exception());
  }
  serving_done_ = true;
  watch_timer_.cancel();
}

asio::awaitable<void> Connection::write_refusal(Response res, unsigned version) {
  res.version(version);
  res.keep_alive(false);
  res.prepare_payload();
  enter_phase(Phase::Write);
  co_await http::async_write(stream_, res, use_tuple);
  linger_ = true;
  answered_unproven();
}

// Its answer went out without the token: it is the first to give way to a
// newcomer, also while it lingers after a refusal (a client that holds the
// socket open after its 401 must not hold the place).
void Connection::answered_unproven() {
  if (authenticated_ || spent_) return;
  spent_ = true;
  core_->door->chance_taken(id_);
}

// Closing with unread bytes in the socket makes the kernel reset the
// connection, and the client may lose the answer just written. So the
// sending side closes first and what the client still sends is read and
// dropped, within the head time-out and up to 1 MiB.
asio::awaitable<void> Connection::linger_close() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec && !timed_out_ && !closed_) {
    enter_phase(Phase::Head);
    std::size_t dropped = 0;
    std::array<char, 4096> sink;
    while (dropped < (1u << 20) && !timed_out_ && !closed_) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
      dropped += n;
    }
  }
  stream_.socket().close(ec);
}

asio::awaitable<void> Connection::serve_http() {
  auto self = shared_from_this();
  for (;;) {
    if (stopping_ || closed_ || core_->stop->is_set()) break;
    Request req;
    HeadRead got = co_await read_request_head(stream_, buffer_, req.parser, hooks_, true);
    if (got.kind == HeadRead::Kind::Closed) break;
    if (got.kind == HeadRead::Kind::Refused) {
      co_await write_refusal(std::move(*got.refusal), got.version);
      break;
    }

    // Inputs of the guards.
    const auto& msg = req.msg();
    std::string_view target = msg.target();
    std::optional<std::string> authority;
    if (auto p = target.find("://"); p != std::string_view::npos && !target.starts_with("/")) {
      std::string_view rest = target.substr(p + 3);
      auto slash = rest.find('/');
      authority = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    req.path = std::string(target.substr(0, target.find('?')));
    // An absolute-form target's authority overrides Host and meets the same check.
    if (authority) {
      req.host = authority;
    } else if (auto h = header_text(msg.base(), "Host")) {
      req.host = std::string(*h);
    }
    if (auto it = msg.find(http::field::origin); it != msg.end()) {
      req.has_origin = true;
      req.origin_raw = std::string(it->value());
    }

    core_->activity.fetch_add(1, std::memory_order_relaxed);
    bool body_consumed = !request_has_body(req.parser);
    bool upgraded = false;
    std::optional<Response> res = co_await handle(req, body_consumed, upgraded);
    if (upgraded) co_return;  // the events socket owns the connection now
    if (!res) break;
    // A body left unread ends the connection after the answer.
    bool whole = body_consumed || req.parser.is_done();
    // A refused request ends its connection: a client without the token
    // gets nothing from holding it open.
    const bool refused =
        !mounted_ &&
        (res->result() == http::status::unauthorized || res->result() == http::status::forbidden ||
         (res->result() == http::status::bad_request && !authenticated_));
    // At the cap with newcomers waiting and every place proven, the
    // clients take turns.
    bool keep = msg.keep_alive() && whole && !refused && !stopping_ && !timed_out_ &&
                !core_->stop->is_set() && !core_->door->full_of_keepers();
    if (!whole || timed_out_ || refused) linger_ = true;
    if (mounted_) {
      MountedAnswer answer = std::move(*mounted_);
      mounted_.reset();
      const bool written = co_await write_mounted(std::move(answer), msg.version(), keep,
                                                  msg.method() == http::verb::head);
      answered_unproven();
      if (!written) break;
      continue;
    }
    res->version(msg.version());
    res->keep_alive(keep);
    bool head = msg.method() == http::verb::head;
    res->prepare_payload();
    enter_phase(Phase::Write);
    {
      write_response_head(res->base(), out_);
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(out_),
          asio::buffer(head ? std::string_view() : std::string_view(res->body()))};
      auto [wec, wn] = co_await asio::async_write(stream_.socket(), parts, use_tuple);
      answered_unproven();
      if (wec) break;
    }
    if (!keep) break;
  }
  if (linger_) {
    co_await linger_close();
    co_return;
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

asio::awaitable<std::optional<Response>> Connection::read_body(Request& req, std::size_t limit,
                                                               bool plain_text_errors) {
  co_return co_await read_request_body(
      stream_, buffer_, req.parser, limit, hooks_,
      plain_text_errors ? RefusalForm::PlainText : RefusalForm::Json);
}

asio::awaitable<std::optional<Response>> Connection::handle(Request& req, bool& body_consumed,
                                                            bool& upgraded) {
  const std::string& path = req.path;
  if (core_->shell && path.starts_with("/v1/shell/")) {
    std::string_view rest = std::string_view(path).substr(10);
    bool is_shell = rest == "hello" || rest == "gesture" ||
                    (rest.starts_with("gesture/") && rest.size() > 8 &&
                     rest.substr(8).find('/') == std::string_view::npos);
    if (is_shell) co_return co_await shell_route(req, body_consumed);
  }
  if (core_->sibling && path.starts_with("/v1/taqen/") && path.size() > 10) {
    co_return co_await sibling_route(req, body_consumed);
  }
  co_return co_await core_route(req, body_consumed, upgraded);
}

// --- the Core's guard and routes ---

asio::awaitable<Response> Connection::core_route(Request& req, bool& body_consumed,
                                                 bool& upgraded) {
  const auto& msg = req.msg();
  const std::string& path = req.path;

  // 1-2: Host, Origin and fetch site.
  std::optional<std::string> origin_text;
  if (req.has_origin) {
    origin_text = text::is_header_text(*req.origin_raw) ? *req.origin_raw : std::string("null");
  }
  auto fetch_site = header_text(msg.base(), "Sec-Fetch-Site");
  OriginCheck check = classify_request_origin(
      core_->origin_policy, req.host ? std::optional<std::string_view>(*req.host) : std::nullopt,
      core_->port, origin_text ? std::optional<std::string_view>(*origin_text) : std::nullopt,
      fetch_site);
  if (check != OriginCheck::Allowed) {
    std::string reason(fmt_origin_rejection(check));
    core_->warn_limited("refused request: " + reason, path);
    co_return reply_no_store(http::status::forbidden, verb_err(reason));
  }

  // 3: preflight.
  if (msg.method() == http::verb::options) {
    if (req.has_origin && msg.find(http::field::access_control_request_method) != msg.end()) {
      Response res{http::status::no_content, 11};
      set_allow_origin(res, *req.origin_raw);
      res.set(http::field::access_control_allow_methods, "GET, POST");
      res.set(http::field::access_control_allow_headers, "authorization, content-type");
      res.set(http::field::access_control_max_age, "600");
      co_return res;
    }
    co_return reply_no_store(http::status::method_not_allowed, verb_err("method not allowed"));
  }

  // 4-8: the bearer token.
  bool is_health = path == "/v1/health";
  bool is_events = path == "/v1/events";
  if (!is_health) {
    std::optional<std::string> token;
    if (auto auth = header_text(msg.base(), "Authorization")) token = parse_bearer_header(*auth);
    if (!token && is_events) {
      std::vector<std::string_view> values;
      for (auto it = msg.find(http::field::sec_websocket_protocol);
           it != msg.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
        values.push_back(it->value());
      }
      token = bearer_from_ws_protocols(values);
    }
    bool ok = token && digests_equal_constant_time(body_sha256(*token), core_->token_digest);
    if (!ok) {
      // A paired sibling's token is told where it belongs.
      if (token && core_->sibling && is_sibling_token(*core_->sibling, *token)) {
        Response res = json_response_no_store(
            http::status::forbidden,
            coded_failure("a sibling token is valid on /v1/taqen only", "scope_denied"));
        if (req.has_origin) set_allow_origin(res, *req.origin_raw);
        co_return res;
      }
      Response res = reply_no_store(http::status::unauthorized, verb_err("unauthorized"));
      res.set(http::field::www_authenticate, "Bearer");
      if (req.has_origin) set_allow_origin(res, *req.origin_raw);
      co_return res;
    }
    note_authenticated();
  } else if (!authenticated_) {
    // A health probe needs no token, but one that shows it keeps its place.
    if (auto auth = header_text(msg.base(), "Authorization")) {
      auto token = parse_bearer_header(*auth);
      if (token && digests_equal_constant_time(body_sha256(*token), core_->token_digest))
        note_authenticated();
    }
  }

  // Routes.
  Response res;
  if (core_->media && core_->media->owns(path)) {
    MountedRequest mreq;
    mreq.method = std::string(msg.method_string());
    if (auto it = msg.find(http::field::range); it != msg.end())
      mreq.range = lossy_utf8(it->value());
    if (auto it = msg.find(http::field::if_range); it != msg.end())
      mreq.if_range = lossy_utf8(it->value());
    mreq.path = path;
    MountedAnswer answer = co_await core_->media->serve(std::move(mreq));
    if (req.has_origin) {
      answer.headers.emplace_back("Access-Control-Allow-Origin", *req.origin_raw);
      answer.headers.emplace_back("Vary", "Origin");
    }
    mounted_ = std::move(answer);
    co_return res;
  }
  bool get_like = msg.method() == http::verb::get || msg.method() == http::verb::head;
  if (is_health) {
    if (!get_like) {
      res = method_not_allowed("GET,HEAD");
    } else {
      json::Object data;
      data.push_back("name", "vorel-core");
      data.push_back("version", "0.0.1");
      data.push_back("api", "v1");
      res = reply_no_store(http::status::ok, verb_ok(json::Value(std::move(data))));
    }
  } else if (is_events) {
    if (msg.method() != http::verb::get && msg.method() != http::verb::head) {
      res = method_not_allowed("GET,HEAD");
    } else {
      auto r = co_await events_route(req, upgraded);
      if (upgraded) co_return Response{};
      res = std::move(*r);
    }
  } else if (path.starts_with("/v1/ipc/") && path.size() > 8 &&
             path.find('/', 8) == std::string::npos) {
    if (msg.method() != http::verb::post) {
      res = method_not_allowed("POST");
    } else {
      res = co_await ipc_route(req, std::string_view(path).substr(8), body_consumed);
    }
  } else {
    res = reply_no_store(http::status::not_found, verb_err("not found"));
  }
  if (req.has_origin) set_allow_origin(res, *req.origin_raw);
  co_return res;
}

namespace {

// The positional arguments of a verb call, or the refusal.
std::expected<json::Array, Response> parse_ipc_args(const http::fields& headers,
                                                    std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return json::Array{};
  }
  auto ct = header_text(headers, "Content-Type");
  bool json_type = false;
  if (ct) {
    std::string_view media = ct->substr(0, ct->find(';'));
    json_type = text::iequals_ascii(text::trim_ascii_ws(media), "application/json");
  }
  if (!json_type) {
    return std::unexpected(reply_no_store(http::status::unsupported_media_type,
                                          verb_err("content-type must be application/json")));
  }
  json::ParseOptions options;
  options.max_memory = kArgsMemoryLimit;
  auto parsed = json::parse(body, options);
  if (!parsed) {
    return std::unexpected(reply_no_store(http::status::bad_request,
                                          verb_err(json::is_memory_limit_error(parsed.error())
                                                       ? std::string(kArgsMemoryMessage)
                                                       : std::string("args are not valid JSON"))));
  }
  if (!parsed->is_array()) {
    return std::unexpected(
        reply_no_store(http::status::bad_request, verb_err("args must be a JSON array")));
  }
  if (parsed->as_array().size() > 16) {
    return std::unexpected(reply_no_store(http::status::bad_request, verb_err("too many args")));
  }
  return std::move(parsed->as_array());
}

}  // namespace

asio::awaitable<Response> Connection::ipc_route(Request& req, std::string_view raw_channel,
                                                bool& body_consumed) {
  auto channel = percent_decode(raw_channel);
  if (!channel || !is_valid_verb_name(*channel)) {
    co_return reply_no_store(http::status::bad_request, verb_err("channel name is invalid"));
  }
  if (auto refusal = co_await read_body(req, core_->body_limit, false)) co_return *refusal;
  body_consumed = true;
  std::expected<json::Array, Response> args;
  if (req.msg().body().size() > kShardParseLimit) {
    // A large body is parsed in a lane of the blocking pool: on the shard it
    // would hold up every other connection there (health probes included).
    auto& lane = core_->parse_lanes[core_->next_parse_lane.fetch_add(1, std::memory_order_relaxed) %
                                    core_->parse_lanes.size()];
    args = co_await asio::co_spawn(
        lane,
        [&]() -> asio::awaitable<std::expected<json::Array, Response>> {
          co_return parse_ipc_args(req.msg().base(), req.msg().body());
        },
        asio::use_awaitable);
  } else {
    args = parse_ipc_args(req.msg().base(), req.msg().body());
  }
  // The text is no longer needed: only the parsed arguments stay while the verb runs.
  std::string().swap(req.parser.get().body());
  if (!args) co_return std::move(args.error());

  CallContext ctx;
  ctx.channel = *channel;
  if (req.has_origin && text::is_header_text(*req.origin_raw)) ctx.origin = *req.origin_raw;
  // The verb runs inline on this connection's shard: the connection waits
  // for its answer anyway, and staying there spares the thread hand-offs and
  // the spawn of a task per call.
  DispatchOutcome outcome =
      co_await verb_registry_dispatch(ex_, *core_->registry, std::move(ctx), std::move(*args));
  if (!outcome) {
    co_return reply_no_store(http::status::not_found, verb_err(no_handler_message(*channel)));
  }
  co_return reply_no_store(http::status::ok, *outcome);
}

// --- the events socket ---

asio::awaitable<std::optional<Response>> Connection::events_route(Request& req, bool& upgraded) {
  const auto& msg = req.msg();
  auto refuse = [](http::status s, std::string_view t) {
    return std::optional<Response>(plain_text(s, t));
  };
  if (msg.method() != http::verb::get) {
    co_return refuse(http::status::method_not_allowed, "Request method must be `GET`");
  }
  {
    auto it = msg.find(http::field::connection);
    if (it == msg.end() || !json::is_valid_utf8(it->value()) ||
        text::lower_ascii(it->value()).find("upgrade") == std::string::npos) {
      co_return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
  }
  {
    auto it = msg.find(http::field::upgrade);
    if (it == msg.end() || !text::iequals_ascii(it->value(), "websocket")) {
      co_return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
  }
  if (msg.find(http::field::sec_websocket_key) == msg.end()) {
    co_return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  {
    auto it = msg.find(http::field::sec_websocket_version);
    if (it == msg.end() || it->value() != "13") {
      co_return refuse(http::status::bad_request,
                       "`Sec-WebSocket-Version` header did not include '13'");
    }
  }
  if (msg.version() < 11) {
    co_return refuse(http::status::upgrade_required,
                     "WebSocket request couldn't be upgraded since no upgrade state was present");
  }

  // The subprotocol: "vorel.v1" exactly when offered; nothing else is echoed.
  bool vorel_v1 = false;
  for (auto it = msg.find(http::field::sec_websocket_protocol);
       it != msg.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = v.find(',', start);
      std::string_view piece = text::trim_ascii_ws(v.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (piece == "vorel.v1") vorel_v1 = true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  if (!core_->admit_events_socket(id_)) {
    co_return refuse(http::status::service_unavailable, "too many event sockets");
  }
  is_events_ = true;
  // The HTTP deadlines no longer apply; the socket has its own.
  serving_done_ = true;
  watch_timer_.cancel();

  // Subscribe before answering, so that events published from now on are held.
  auto ev = std::make_shared<Events>(std::move(stream_));
  ev->subscriber = core_->events.subscribe();
  events_ = ev;
  upgraded = true;

  // Beast builds the 101 answer from a request that says what we already checked.
  http::request<http::string_body> upgrade_req = msg;
  upgrade_req.set(http::field::connection, "upgrade");
  upgrade_req.set(http::field::upgrade, "websocket");
  if (upgrade_req.find(http::field::host) == upgrade_req.end()) {
    upgrade_req.set(http::field::host, req.host.value_or("localhost"));
  }
  upgrade_req.body().clear();

  auto& ws = ev->ws;
  beast::get_lowest_layer(ws).expires_never();
  // Pinged when quiet; a client that answers no ping is closed, so a peer
  // that vanished without a word does not hold its slot.
  websocket::stream_base::timeout opt{std::chrono::seconds(5), core_->event_idle_timeout, true};
  ws.set_option(opt);
  // The stream's own idle timer counts any byte; the watchdog counts only
  // complete frames, so a client that trickles bytes and answers no ping is
  // closed as a silent one is. The stream lives in *ev: a plain pointer.
  ws.control_callback([raw = ev.get()](websocket::frame_type, beast::string_view) {
    raw->last_frame = std::chrono::steady_clock::now();
  });
  ws.auto_fragment(false);
  ws.read_message_max(0);  // no limit here: events_reader closes larger ones with 1009
  ws.set_option(websocket::stream_base::decorator([vorel_v1](websocket::response_type& res) {
    res.erase(http::field::server);
    if (vorel_v1) res.set(http::field::sec_websocket_protocol, "vorel.v1");
  }));
  auto [ec] = co_await ws.async_accept(upgrade_req, use_tuple);
  if (ec) co_return std::nullopt;  // the client went away: end without a word
  co_await run_events(ev);
  co_return std::nullopt;
}

asio::awaitable<void> Connection::events_reader(std::shared_ptr<Events> ev) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  // Messages from the client are read in pieces and ignored. The cap is
  // kept here rather than by the stream's own message limit: the stream
  // fails the connection by closing it with the rest of the message still
  // unread, and the kernel then resets it, so the client often never saw
  // the 1009 close frame. Closing here drains what the client still sends
  // until its close frame (or the close time-out).
  std::size_t message = 0;  // bytes of the client's current message so far
  for (;;) {
    auto [ec, n] = co_await ev->ws.async_read_some(buf, 16 * 1024, use_tuple);
    if (ec) break;
    buf.consume(buf.size());
    message += n;
    if (message > kClientMessageLimit) {
      co_await ev->ws.async_close(websocket::close_reason(websocket::close_code::too_big),
                                  use_tuple);
      break;
    }
    if (ev->ws.is_message_done()) {
      message = 0;
      ev->last_frame = std::chrono::steady_clock::now();
    }
  }
  ev->client_gone = true;
  ev->subscriber.interrupt();
}

// Drops a client that has not taken a frame within the send time-out, or
// sent no complete frame within the idle time-out. A periodic check instead
// of a timer per frame keeps the send and read paths cheap.
asio::awaitable<void> Connection::events_watchdog(std::shared_ptr<Events> ev,
                                                  std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds idle_timeout) {
  auto interval = std::max(std::min(timeout, idle_timeout) / 4, std::chrono::milliseconds(10));
  while (!ev->finished) {
    ev->send_timer.expires_after(interval);
    co_await ev->send_timer.async_wait(use_tuple);
    if (ev->finished) break;
    const auto now = std::chrono::steady_clock::now();
    if ((ev->sending && now - ev->send_started >= timeout) ||
        now - ev->last_frame >= idle_timeout) {
      ev->abort();
      break;
    }
  }
}

asio::awaitable<void> Connection::run_events(std::shared_ptr<Events> ev) {
  auto self = shared_from_this();
  auto& ws = ev->ws;
  asio::co_spawn(ws.get_executor(), events_reader(ev), runtime::report_task_failure_on_completion);
  ev->last_frame = std::chrono::steady_clock::now();
  asio::co_spawn(ws.get_executor(),
                 events_watchdog(ev, core_->event_send_timeout, core_->event_idle_timeout),
                 runtime::report_task_failure_on_completion);

  std::string frame;
  for (;;) {
    if (ev->stopped || core_->stop->is_set() || ev->client_gone) break;
    BusReceive r = co_await ev->subscriber.recv();
    if (r.kind == BusReceive::Kind::Interrupted || r.kind == BusReceive::Kind::Closed) break;
    frame.clear();
    frame.reserve(128);
    if (r.kind == BusReceive::Kind::Lagged) {
      frame = lagged_frame_text(r.missed);
    } else {
      serialize_event_message(frame, r.event->channel, r.event->payload);
      r.event.reset();
    }
    ws.text(true);
    ev->sending = true;
    ev->send_started = std::chrono::steady_clock::now();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(frame), use_tuple);
    ev->sending = false;
    if (wec || ev->aborted) {
      ev->aborted = true;
      break;
    }
  }
  if (!ev->aborted && ws.is_open()) {
    // A close frame without a status code; the timeout option bounds the wait.
    co_await ws.async_close(websocket::close_reason(websocket::close_code::none), use_tuple);
  }
  ev->finished = true;
  ev->send_timer.cancel();
  ev->subscriber = EventSubscriber();  // publishing no longer counts this socket
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

// --- mounted routes ---

asio::awaitable<bool> Connection::write_mounted(MountedAnswer answer, unsigned version, bool keep,
                                                bool exact_head) {
  std::uint64_t declared = 0;
  for (auto& [name, value] : answer.headers) {
    if (text::iequals_ascii(name, "Content-Length")) {
      declared = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  // A bodiless answer that still declares a length (HEAD written in lower
  // case) would leave the client waiting for bytes: close after it.
  if (!answer.body && declared > 0 && !exact_head) keep = false;
  http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) head.insert(name, value);
  head.keep_alive(keep);
  http::response_serializer<http::empty_body> sr(head);
  if (!answer.body || exact_head) {
    enter_phase(Phase::Write);
    auto [hec, hn] = co_await http::async_write_header(stream_, sr, use_tuple);
    if (hec) co_return false;
    co_return keep;
  }
  // The head goes out with the body's first chunk in one write: for a short
  // range that is the whole answer, one send instead of two.
  std::string head_text;
  {
    beast::error_code sec;
    sr.split(true);
    while (!sec && !sr.is_header_done()) {
      sr.next(sec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers))
          head_text.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    if (sec) co_return false;
  }
  // The body goes out in batches of up to 16 chunks (1 MiB of media), each
  // batch one gathering write: a write per 64 KiB chunk cost a system call
  // and a wake-up of the client each. A long body is cut only when the client
  // stops taking it, not for its total length: each batch gets the write
  // time-out anew.
  constexpr std::size_t kBatchChunks = 16;
  std::vector<BodyChunk> batch;
  std::vector<asio::const_buffer> buffers;
  std::uint64_t sent = 0;
  bool ended = false, head_out = false;
  while (!ended) {
    batch.clear();
    buffers.clear();
    if (!head_out) buffers.push_back(asio::buffer(head_text));
    while (batch.size() < kBatchChunks) {
      auto chunk = co_await answer.body->next();
      if (!chunk || chunk->empty()) {
        ended = true;
        break;
      }
      batch.push_back(std::move(*chunk));
    }
    for (const auto& c : batch) buffers.push_back(asio::buffer(c.data(), c.size()));
    if (buffers.empty()) break;
    enter_phase(Phase::Write);
    // What the socket takes now is written here, in as many sends as it
    // takes: an asynchronous write queues each continuation behind the
    // shard's other work, and the tail of an answer cut by the send buffer
    // waited there while the client waited for it.
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
    {
      auto& socket = stream_.socket();
      boost::system::error_code nec;
      if (!socket.non_blocking()) socket.non_blocking(true, nec);
      while (!nec && asio::buffer_size(rest) > 0) rest.consume(socket.write_some(rest, nec));
      if (nec && nec != asio::error::would_block && nec != asio::error::try_again) co_return false;
    }
    if (asio::buffer_size(rest) > 0) {
      auto [wec, wn] = co_await asio::async_write(stream_, rest, use_tuple);
      if (wec) co_return false;
    }
    head_out = true;
    for (const auto& c : batch) sent += c.size();
  }
  // A body that ended short of its length (a read error, a shrunk file) can
  // only be told by closing the connection.
  co_return keep&& sent == declared;
}

// --- the shell's routes ---

asio::awaitable<Response> Connection::shell_route(Request& req, bool& body_consumed) {
  const auto& msg = req.msg();
  ShellState& shell = *core_->shell;
  // 1: a browser is never the shell.
  if (req.has_origin || msg.find("Sec-Fetch-Site") != msg.end()) {
    co_return shell_error_reply(http::status::forbidden, "origin is not allowed", "origin_denied");
  }
  // 2: the host names this server on loopback.
  OriginCheck check = classify_request_origin(
      core_->origin_policy, req.host ? std::optional<std::string_view>(*req.host) : std::nullopt,
      core_->port, std::nullopt, std::nullopt);
  if (check != OriginCheck::Allowed) {
    co_return shell_error_reply(http::status::forbidden, fmt_origin_rejection(check),
                                "origin_denied");
  }
  // 3: a sibling pair's token would be told where it belongs; the Core's own
  // server holds no sibling pairs, so no token is one.
  // 4: the shell secret, and no Authorization header at all.
  bool has_auth = msg.find(http::field::authorization) != msg.end();
  auto secret = header_text(msg.base(), "x-vorel-shell");
  bool admitted =
      !has_auth && secret && digests_equal_constant_time(body_sha256(*secret), shell.secret_digest);
  if (!admitted) {
    core_->warn_limited("refused shell request: no shell secret", req.path);
    co_return shell_error_reply(http::status::unauthorized, "unauthorized", "unauthorized");
  }
  note_authenticated();
  if (msg.method() != http::verb::post) co_return method_not_allowed("POST");

  // The body limit is checked up front; the gesture routes check the session
  // before they read the body.
  if (auto len = req.parser.content_length(); len && *len > kShellBodyLimit) {
    co_return plain_text(http::status::payload_too_large, "request body is too large");
  }
  std::string_view rest = std::string_view(req.path).substr(10);
  if (rest == "hello") {
    if (auto refusal = co_await read_body(req, kShellBodyLimit, true)) co_return *refusal;
    body_consumed = true;
    co_return co_await shell_hello(req);
  }
  if (rest == "gesture") {
    co_return co_await shell_gesture_begin(req);
  }
  auto id = percent_decode(rest.substr(8));
  if (!id) co_return plain_text(http::status::bad_request, "invalid path segment");
  co_return co_await shell_gesture_report(req, std::move(*id));
}

namespace {

// The body as one JSON object, or the 400 refusal.
// `options.keep_duplicate_keys` for readers that refuse a repeated member.
std::expected<json::Object, Response> shell_body_object(std::string_view body,
                                                        const json::ParseOptions& options = {}) {
  auto parsed = json::parse(body, options);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        shell_error_reply(http::status::bad_request, "body must be a JSON object", "bad_request"));
  }
  return std::move(parsed->as_object());
}

bool is_shell_fact_text(const json::Value* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->as_string();
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::expected<ShellSessionContext, Response> require_shell_session(ShellState& shell,
                                                                   const http::fields& headers) {
  auto header = header_text(headers, "x-vorel-shell-session");
  std::lock_guard lock(shell.session_mutex);
  if (!shell.session || !header) {
    return std::unexpected(shell_error_reply(http::status::ok, "no shell session: send hello first",
                                             "native_required"));
  }
  if (*header != shell.session->id) {
    return std::unexpected(
        shell_error_reply(http::status::ok, "the shell session was replaced", "native_required"));
  }
  return shell.session->context;
}

}  // namespace

asio::awaitable<Response> Connection::shell_hello(Request& req) {
  ShellState& shell = *core_->shell;
  auto body = shell_body_object(req.msg().body());
  if (!body) co_return std::move(body.error());
  for (std::string_view field : {"shell", "shellVersion", "platform", "webview"}) {
    if (!is_shell_fact_text(body->find(field))) {
      co_return shell_error_reply(
          http::status::bad_request,
          "shell, shellVersion, platform and webview must be 1-64 printable characters",
          "bad_request");
    }
  }
  const json::Value* gestures = body->find("gestures");
  if (!gestures || !gestures->is_array()) {
    co_return shell_error_reply(http::status::bad_request, "gestures must be an array",
                                "bad_request");
  }
  std::vector<GestureKind> kinds;
  for (const auto& g : gestures->as_array()) {
    if (!g.is_string()) continue;
    if (auto k = parse_gesture_kind(g.as_string())) kinds.push_back(*k);
  }
  std::string id = random_url_safe_id();
  {
    std::lock_guard lock(shell.facts_mutex);
    shell.facts =
        std::make_pair(body->find("shellVersion")->as_string(), body->find("webview")->as_string());
    if (shell.on_hello) shell.on_hello(shell.facts->first, shell.facts->second);
  }
  {
    std::lock_guard lock(shell.session_mutex);
    std::uint64_t generation = shell.ledger->reset(kinds);
    shell.session = ShellSessionSlot{id, ShellSessionContext{shell.ledger, generation}};
  }
  json::Object data;
  data.push_back("shellSession", id);
  data.push_back("apiVersion", 1);
  json::Object answer;
  answer.push_back("ok", true);
  answer.push_back("data", json::Value(std::move(data)));
  co_return json_response_no_store(http::status::ok, json::Value(std::move(answer)));
}

asio::awaitable<Response> Connection::shell_gesture_begin(Request& req) {
  ShellState& shell = *core_->shell;
  auto session = require_shell_session(shell, req.msg().base());
  if (!session) co_return std::move(session.error());
  if (auto refusal = co_await read_body(req, kShellBodyLimit, true)) co_return *refusal;
  auto body = shell_body_object(req.msg().body());
  if (!body) co_return std::move(body.error());

  const json::Value* ch = body->find("channel");
  if (!ch || !ch->is_string() || !is_valid_verb_name(ch->as_string())) {
    co_return shell_error_reply(http::status::bad_request, "channel name is invalid",
                                "bad_request");
  }
  std::string channel = ch->as_string();
  json::Array args;
  if (const json::Value* a = body->find("args"); a && !a->is_null()) {
    if (!a->is_array() || a->as_array().size() > 16) {
      co_return shell_error_reply(http::status::bad_request, "args must be a JSON array",
                                  "bad_request");
    }
    args = a->as_array();
  }
  co_return json_response_no_store(
      http::status::ok,
      co_await gesture_begin(*session, shell.channels, std::move(channel), std::move(args)));
}

asio::awaitable<Response> Connection::shell_gesture_report(Request& req, std::string id) {
  ShellState& shell = *core_->shell;
  auto session = require_shell_session(shell, req.msg().base());
  if (!session) co_return std::move(session.error());
  if (auto refusal = co_await read_body(req, kShellBodyLimit, true)) co_return *refusal;
  // Repeated members are kept: the report reader refuses them.
  auto body = shell_body_object(req.msg().body(), {.keep_duplicate_keys = true});
  if (!body) co_return std::move(body.error());
  json::Value report(std::move(*body));
  auto reply =
      co_await gesture_complete(*session, shell.channels, std::move(id), std::move(report));
  co_return json_response_no_store(http::status::ok, std::move(reply));
}

// --- the sibling routes (only on the sibling link's server) ---

namespace {
Response sibling_http_reply(SiblingReply reply) {
  Response res = json_response_no_store(static_cast<http::status>(reply.status), reply.body);
  for (auto& [k, v] : reply.headers) res.set(k, v);
  return res;
}
}  // namespace

asio::awaitable<Response> Connection::sibling_route(Request& req, bool& body_consumed) {
  const auto& msg = req.msg();
  // Siblings are native programs: any browser marker is refused first.
  if (req.has_origin || msg.find("Sec-Fetch-Site") != msg.end()) {
    co_return sibling_http_reply(
        sibling_error_response({"origin_denied", "origin is not allowed"}));
  }
  OriginCheck check = classify_request_origin(
      core_->origin_policy, req.host ? std::optional<std::string_view>(*req.host) : std::nullopt,
      core_->port, std::nullopt, std::nullopt);
  if (check != OriginCheck::Allowed) {
    co_return sibling_http_reply(
        sibling_error_response({"origin_denied", std::string(fmt_origin_rejection(check))}));
  }
  std::string_view rest = std::string_view(req.path).substr(10);
  bool is_pair = rest == "pair";
  bool is_unpair = rest == "unpair";
  bool is_verb = rest.starts_with("verb/") && rest.size() > 5 &&
                 rest.substr(5).find('/') == std::string_view::npos;
  if (!is_pair && !is_unpair && !is_verb) {
    co_return sibling_http_reply(sibling_error_response({"not_found", "not found"}));
  }
  if (msg.method() != http::verb::post) {
    Response res{http::status::method_not_allowed, 11};
    res.set(http::field::allow, "POST");
    co_return res;
  }
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    auto v = header_text(msg.base(), name);
    if (!v) return std::nullopt;
    return std::string(*v);
  };
  auto state = core_->sibling;
  if (is_unpair)
    co_return sibling_http_reply(taqen_unpair_handler(*state, header("Authorization")));
  if (is_pair) {
    if (auto refusal = co_await read_body(req, core_->body_limit, true)) co_return *refusal;
    body_consumed = true;
    auto intro = header("x-taqen-intro");
    std::optional<std::string_view> intro_view;
    if (intro) intro_view = *intro;
    auto handled = taqen_pair_handler(state, intro_view, msg.body());
    SiblingReply reply = co_await std::move(handled);
    co_return sibling_http_reply(std::move(reply));
  }
  auto verb = percent_decode(rest.substr(5));
  if (!verb)
    co_return sibling_http_reply(sibling_error_response({"bad_request", "invalid path segment"}));
  std::optional<std::string> body;
  auto refusal = co_await read_body(req, core_->body_limit, true);
  if (!refusal) {
    body_consumed = true;
    body = msg.body();
  }
  auto handled =
      taqen_verb_handler(state, std::move(*verb), header("Authorization"), std::move(body));
  SiblingReply reply = co_await std::move(handled);
  co_return sibling_http_reply(std::move(reply));
}

}  // namespace vorel::server::detail
