#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/headers.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/storage/http_types.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/test_support/kept_alive_peer.hpp"

namespace vorel::storage {
namespace {

TEST(HttpError, Texts) {
  EXPECT_EQ(display_http_error(HttpError::redirect_refused()), "redirect refused");
  EXPECT_EQ(display_http_error(HttpError::too_large()), "response too large");
  EXPECT_EQ(display_http_error(HttpError::timed_out()), "timed out");
  EXPECT_EQ(display_http_error(HttpError::other("error sending request")), "error sending request");
  EXPECT_EQ(HttpError::timed_out().code(), "timed_out");
}

TEST(ResponseHelpers, HeaderLookupIgnoresAsciiCaseOnly) {
  HttpResponse r;
  r.headers = {{"content-length", "10"}, {"x-a", "1"}, {"x-a", "2"}};
  EXPECT_EQ(response_header_get(r, "Content-Length"), "10");
  EXPECT_EQ(response_header_get(r, "Content-Lengths"), std::nullopt);
  EXPECT_EQ(response_header_get(r, "X-A"), "1");
  EXPECT_EQ(response_header_get(r, "missing"), std::nullopt);
}

TEST(ResponseHelpers, SuccessIsThe2xxClass) {
  for (auto [status, ok] : std::initializer_list<std::pair<std::uint16_t, bool>>{
           {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, false}}) {
    HttpResponse r;
    r.status = status;
    EXPECT_EQ(http_status_is_success(r), ok) << status;
  }
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(299), "");
}

TEST(ResponseHelpers, TextLossyDropsOneByteOrderMark) {
  struct Case {
    std::string body, text;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "abc",
       "\xEF\xBB\xBF"
       "abc"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                          // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.body = c.body;
    EXPECT_EQ(response_text_lossy(r), c.text);
  }
}

TEST(HeaderList, SetAndAppendFoldNames) {
  HeaderList list;
  header_list_append(list, "Accept", "a");
  header_list_append(list, "ACCEPT", "b");
  ASSERT_EQ(list.pairs.size(), 1u);
  EXPECT_EQ(list.pairs[0], (std::pair<std::string, std::string>{"accept", "a, b"}));
  header_list_set(list, "Accept", "c");
  ASSERT_EQ(list.pairs.size(), 1u);
  EXPECT_EQ(list.pairs[0].second, "c");
  header_list_set(list, "X-Other", "1");
  EXPECT_EQ(list.pairs[1].first, "x-other");
}

TEST(Request, WithHeaderAppendsWithoutMerging) {
  HttpRequest r{"https://example.org/", {}, std::nullopt, HttpMethod::GET};
  r = request_with_header(std::move(r), "X-Tag", "1");
  r = request_with_header(std::move(r), "x-tag", "2");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "X-Tag");
  EXPECT_EQ(r.headers[1].first, "x-tag");
}

TEST(Request, DefaultHeadersOnlyWhenMissing) {
  HttpRequest r{
      "https://example.org/", {{"content-TYPE", "application/json"}}, "x", HttpMethod::POST};
  auto applied = apply_default_headers(presets::diag_upload(), r);
  ASSERT_EQ(applied.headers.size(), 2u);
  EXPECT_EQ(applied.headers[0].second, "application/json");
  EXPECT_EQ(applied.headers[1], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));

  auto plain = apply_default_headers(presets::diag_upload(), HttpRequest{});
  ASSERT_EQ(plain.headers.size(), 2u);
  EXPECT_EQ(plain.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/gzip"}));
}

TEST(Request, PresetsAreBounded) {
  using namespace std::chrono_literals;
  struct Case {
    RequestOptions o;
    const char* label;
    std::optional<std::uint64_t> cap;
    HttpTimeout::Kind timeout;
    std::chrono::steady_clock::duration d;
    RedirectMode redirect;
  } cases[] = {
      {presets::catalog(), "catalog", 4u << 20, HttpTimeout::Kind::Total, 30s,
       RedirectMode::Refuse},
      {presets::trainings_index(), "trainings-index", 4u << 20, HttpTimeout::Kind::Total, 15s,
       RedirectMode::Refuse},
      {presets::trainings_service(), "trainings-service", 4u << 20, HttpTimeout::Kind::Total, 15s,
       RedirectMode::Refuse},
      {presets::adapter_download(), "adapter-download", std::nullopt, HttpTimeout::Kind::None, 0s,
       RedirectMode::Follow},
      {presets::plugin_asset(), "plugin-asset", std::nullopt, HttpTimeout::Kind::None, 0s,
       RedirectMode::Follow},
      {presets::diag_upload(), "diag-upload", 65536u, HttpTimeout::Kind::Total, 60s,
       RedirectMode::Refuse},
      {presets::cloud_assist_model_list(), "cloud-assist", 2000000u, HttpTimeout::Kind::Total, 15s,
       RedirectMode::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.o.label, c.label);
    EXPECT_EQ(c.o.max_bytes, c.cap) << c.label;
    EXPECT_EQ(c.o.timeout.kind, c.timeout) << c.label;
    EXPECT_EQ(c.o.timeout.duration, c.d) << c.label;
    EXPECT_EQ(c.o.redirect, c.redirect) << c.label;
  }
}

// This process's descriptors, each with whether it is close-on-exec.
std::map<int, bool> descriptors_and_cloexec() {
  std::map<int, bool> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out[fd] = (flags & FD_CLOEXEC) != 0;
  }
  return out;
}

// The window's web engine starts its processes with the descriptors it
// finds open: a client holds none they could inherit, neither its own nor
// a connection's, kept for the next request.
TEST(HttpClient, DescriptorsAreCloseOnExec) {
  runtime::Runtime rt;
  test_support::KeptAlivePeer peer;
  const auto before = descriptors_and_cloexec();
  auto client = build_http_clients(rt.executor());
  ASSERT_TRUE(client);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto sent = runtime::block_on(rt, [&]() -> boost::asio::awaitable<bool> {
    // A named request: g++ 12 destroys a temporary inside a co_await twice.
    HttpRequest request{url, {}, std::nullopt, HttpMethod::GET};
    auto r = co_await (*client)->send(RedirectMode::Refuse, std::move(request));
    if (!r) co_return false;
    for (;;) {
      auto chunk = co_await r->body.next_chunk();
      if (!chunk) co_return false;
      if (!*chunk) co_return true;  // the end of the body
    }
  }());
  ASSERT_TRUE(sent.has_value() && *sent);
  for (const auto& [fd, cloexec] : descriptors_and_cloexec()) {
    if (before.contains(fd)) continue;
    char target[256] = {};
    (void)::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_TRUE(cloexec) << "descriptor " << fd << " (" << target << ") would be inherited";
  }
  client->reset();
}

// The inodes of the Unix sockets open now, with whether each is close-on-exec.
std::map<ino_t, bool> unix_sockets() {
  std::map<ino_t, bool> out;
  for (const auto& [fd, cloexec] : descriptors_and_cloexec()) {
    struct stat st {};
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
      continue;
    out[st.st_ino] = cloexec;
  }
  return out;
}

// A name of /etc/hosts for a loopback address that curl does not answer
// itself (it does "localhost" and "*.localhost"): its lookup goes through the
// threaded resolver and reads no further than that file.
std::optional<std::string> loopback_name_in_hosts() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || !(address.starts_with("127.") || address == "::1")) continue;
    while (words >> name) {
      if (name != "localhost" && !name.ends_with(".localhost") &&
          name.find('.') == std::string::npos)
        return name;
    }
  }
  return std::nullopt;
}

// A name lookup runs on a thread of curl's that wakes the transfer through a
// socket pair of its own; it too must never be there for a process started
// meanwhile to take along. Here the engine runs on the runtime's one io
// thread, so a scan run on that thread too, between the engine's steps, sees
// each lookup's pair as the engine leaves it. Each lookup is of another port
// (curl keeps a name's addresses per port); nothing listens there.
TEST(HttpClient, NameLookupsLeaveNoDescriptorToInherit) {
  const auto name = loopback_name_in_hosts();
  if (!name) GTEST_SKIP() << "no loopback name in /etc/hosts but localhost";
  runtime::Runtime rt(runtime::RuntimeOptions{1, 2, 1});
  auto client = build_http_clients(rt.executor());
  ASSERT_TRUE(client);
  const auto before = unix_sockets();
  struct Scan {
    std::map<ino_t, bool> seen;  // sockets new since `before`: close-on-exec each time seen
    std::atomic<bool> stop = false;
    std::promise<void> stopped;
  };
  auto scan = std::make_shared<Scan>();
  std::function<void()> look = [&rt, &before, scan, &look] {
    for (const auto& [ino, cloexec] : unix_sockets()) {
      if (before.contains(ino)) continue;
      auto [it, fresh] = scan->seen.emplace(ino, cloexec);
      if (!fresh) it->second = it->second && cloexec;
    }
    if (scan->stop)
      scan->stopped.set_value();
    else
      boost::asio::post(rt.executor(), look);
  };
  boost::asio::post(rt.executor(), look);
  std::vector<int> ports;
  for (int i = 0; i < 40; ++i) {
    test_support::KeptAlivePeer free;  // a port nothing listens on once it is gone
    ports.push_back(free.port());
  }
  for (int port : ports) {
    auto r = runtime::block_on(
        rt, (*client)->send(RedirectMode::Refuse,
                            HttpRequest{"http://" + *name + ":" + std::to_string(port) + "/",
                                        {},
                                        std::nullopt,
                                        HttpMethod::GET}));
    EXPECT_TRUE(r.has_value());  // refused, but sent
  }
  scan->stop = true;
  scan->stopped.get_future().wait();
  const auto after = unix_sockets();
  int lookups = 0;
  for (const auto& [ino, cloexec] : scan->seen) {
    if (after.contains(ino)) continue;  // not a lookup's: those are gone by now
    ++lookups;
    EXPECT_TRUE(cloexec) << "a lookup's socket " << ino << " could be inherited";
  }
  EXPECT_GT(lookups, 0) << "no lookup's socket pair was seen";
  client->reset();
}

// Requests refused before anything is sent need no peer.
TEST(HttpClient, MalformedRequestsFailBeforeSending) {
  runtime::Runtime rt;
  auto client = build_http_clients(rt.executor());
  ASSERT_TRUE(client);
  auto send = [&](HttpRequest r) {
    return runtime::block_on(rt, (*client)->send(RedirectMode::Refuse, std::move(r))).value();
  };
  auto no_scheme = send(HttpRequest{"example.org/x", {}, std::nullopt, HttpMethod::GET});
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().text(), "invalid URL");

  auto line_feed =
      send(HttpRequest{"http://127.0.0.1:9/", {{"X-A", "a\nb"}}, std::nullopt, HttpMethod::GET});
  ASSERT_FALSE(line_feed);
  EXPECT_EQ(line_feed.error().text(), "builder error");

  auto bad_name =
      send(HttpRequest{"http://127.0.0.1:9/", {{"X A", "v"}}, std::nullopt, HttpMethod::GET});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text(), "builder error");

  auto ftp = send(HttpRequest{"ftp://127.0.0.1/", {}, std::nullopt, HttpMethod::GET});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text(), "builder error");
}

TEST(HttpClient, ConnectionRefusedIsASendingError) {
  runtime::Runtime rt;
  auto client = build_http_clients(rt.executor());
  ASSERT_TRUE(client);
  // Port 9 (discard) is closed on loopback here.
  auto r = runtime::block_on(
               rt, (*client)->send(
                       RedirectMode::Refuse,
                       HttpRequest{"http://127.0.0.1:9/", {}, std::nullopt, HttpMethod::GET}))
               .value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error sending request");
}

}  // namespace
}  // namespace vorel::storage
