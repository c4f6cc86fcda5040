/*
 * Downloads the files of a chosen offer and hands them to import_adapter. install_offer_files
 * picks the offer, makes a fresh folder under work_dir and fetches the files one after another
 * through download_reviewed_file, which holds each response to the byte count and SHA-256 in the
 * offer. The HTTP methods only fetch: get returns the head with an unread body, so checking
 * status, length and content is left to the code that drains it. A scope guard removes the folder
 * however the install ends, so the import must finish inside that scope.
 */
#include "vorel/adapters/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cmath>

#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/adapters/offers.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/http_transport.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/storage/request.hpp"
#include "vorel/storage/stall.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A timeout gives the same fixed text under both wordings; the "fetch failed: " prefix applies
// only to other errors.
std::string transport_text(const storage::HttpError& e, TransportWording wording) {
  if (e.kind == storage::HttpError::Kind::TimedOut) return std::string(kAbortedText);
  return wording == TransportWording::FetchFailed ? "fetch failed: " + e.text() : e.text();
}

// Removes a folder when the scope ends, however it ends.
struct FolderGuard {
  // An empty path removes nothing. The guard is set up only after mkdir has succeeded, so it can't
  // delete a folder that another install made.
  fs::path folder;
  ~FolderGuard() {
    if (!folder.empty()) remove_tree_quietly(folder);
  }
};

}  // namespace

asio::awaitable<std::expected<DownloadResponse, storage::HttpError>> StorageAdapterHttp::get(std::string url) {
  storage::HttpRequest request;
  request.url = std::move(url);
  auto options = storage::presets::adapter_download();
  options.stall = stall_;
  auto op = storage::send_streaming(transport_, options, std::move(request));
  auto head = co_await std::move(op);
  // Only a transport failure is an error here. A 404 comes back as a normal response, and the
  // caller must look at the status.
  if (!head) co_return std::unexpected(head.error());
  DownloadResponse out;
  out.status = head->status;
  // Kept as raw text, since parse_content_length decides what counts as a number.
  out.content_length = storage::header_get(head->headers, "content-length");
  out.body = std::move(head->body);
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> StorageAdapterHttp::get_bytes(std::string url) {
  storage::HttpRequest request;
  request.url = std::move(url);
  auto op = storage::fetch_bounded(transport_, storage::presets::trainings_index(), std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(transport_text(r.error(), TransportWording::Plain));
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected("HTTP " + std::to_string(r->status) + " for the trainings index");
  co_return std::move(r->body);
}

// Reads a leading whole number and ignores what follows it: "12abc" gives 12, "-5" gives -5, while
// "" and "+" give nothing. A very long run of digits becomes infinity, so callers must check that
// the result is finite.
std::optional<double> parse_content_length(std::string_view text) {
  std::string_view s = json::js_trim(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  // The digits are copied into a string because strtod needs a terminating null, which a
  // string_view doesn't promise.
  double v = std::strtod(std::string(s.substr(0, n)).c_str(), nullptr);
  return negative ? -v : v;
}

// "a/b.safetensors/" gives "b.safetensors". A path of slashes alone gives an empty name, which
// install_offer_files refuses as unsupported.
std::string offer_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string random_short_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = storage::random_bytes(6);
  std::string out;
  // A byte of 40 gives index 4, the letter e. Names may still clash, so the caller has to be ready
  // to try again.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 36]);
  return out;
}

asio::awaitable<std::expected<void, AdapterError>> download_reviewed_file(
    AdapterDownloadHttp& downloader, ReviewedFile file, fs::path destination, ChunkProgress on_progress,
    TransportWording wording) {
  constexpr std::uint64_t kMax = kMaxAdapterFileBytes;
  using Fail = std::unexpected<AdapterError>;
  // Since zero is refused here, an empty body can never pass the final size check.
  if (file.bytes == 0 || file.bytes > kMax)
    co_return Fail(AdapterError::msg("adapter offer has an invalid or oversized file"));
  auto get = downloader.get(file.url);
  auto head = co_await std::move(get);
  if (!head) co_return Fail(AdapterError::msg(transport_text(head.error(), wording)));
  if (head->status < 200 || head->status > 299)
    co_return Fail(AdapterError::msg("adapter download failed (HTTP " + std::to_string(head->status) + ")"));
  // A missing header counts as "0", which passes all the length checks below. The bytes actually
  // received then decide.
  auto declared = parse_content_length(head->content_length.value_or("0"));
  if (!declared || !std::isfinite(*declared))
    co_return Fail(AdapterError::msg("adapter download has an invalid or oversized length"));
  // With 1000 reviewed bytes, a header of "1000" goes on and "999" stops here, before a file is
  // created.
  if (*declared > 0 && *declared != static_cast<double>(file.bytes))
    co_return Fail(AdapterError::msg("adapter download size does not match its reviewed record"));
  // A positive length that gets this far equals file.bytes, which is already within kMax, so in
  // effect this stops negative values.
  if (*declared < 0 || *declared > static_cast<double>(kMax))
    co_return Fail(AdapterError::msg("adapter download has an invalid or oversized length"));

  // O_EXCL: a file made here and now, never an entry that was there.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) co_return Fail(AdapterError::io_errno(errno));
  UniqueFd out(fd);
  storage::Sha256 sha;
  std::uint64_t received = 0;
  // The sink can only answer go on or stop, so it leaves the reason here for the code after the
  // drain.
  std::optional<AdapterError> stop;
  storage::BodySink sink = [&](const char* data, std::size_t n) -> bool {
    if (n == 0) return true;
    received += n;
    // Checked before hashing and writing, so the file never grows past its reviewed size. With
    // 1000 reviewed bytes, chunks of 900 and 200 stop at 1100 with 900 on disk.
    if (received > kMax || received > file.bytes) {
      stop = AdapterError::msg("adapter download exceeds its reviewed size");
      return false;
    }
    sha.update(data, n);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped and
    // repeats a call cut short by a signal. A result of zero counts as an I/O error, as retrying
    // it could loop forever.
    while (done < n) {
      ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        stop = AdapterError::io_errno(w < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    if (on_progress) on_progress(received);
    return true;
  };
  // The sink refers to locals of this coroutine, so the drain has to end before they go out of
  // scope.
  auto drain = storage::drain_within_stall(head->body, sink, downloader.stall_limit());
  auto drained = co_await std::move(drain);
  // Looked at before the drain result, because the sink's own reason is more exact than a report
  // that the drain was stopped.
  if (stop) co_return Fail(std::move(*stop));
  if (!drained) co_return Fail(AdapterError::io_text(drained.error().text()));
  if (::fsync(fd) != 0) co_return Fail(AdapterError::io_errno(errno));
  // The sink catches only a body that is too long; this catches one that is too short or has other
  // content. On failure the file stays at the destination, and clearing it is up to the caller.
  if (received != file.bytes || sha.finish_hex() != file.sha256)
    co_return Fail(AdapterError::msg("adapter download does not match its reviewed hash"));
  co_return std::expected<void, AdapterError>();
}

// rt, downloader and offers are held by reference across suspensions, so the caller must keep them
// alive until the coroutine ends.
asio::awaitable<std::expected<contract::ImportedAdapterRecord, AdapterError>> install_offer_files(
    runtime::Runtime& rt, AdapterLibrary lib, AdapterDownloadHttp& downloader,
    const std::vector<contract::DownloadableOffer>& offers, std::string offer_id, bool acknowledged,
    std::int64_t acknowledged_at, fs::path work_dir,
    std::function<void(const contract::AdapterInstallProgress&)> on_progress) {
  using Fail = std::unexpected<AdapterError>;
  auto found = find_installable_offer(offers, offer_id);
  if (!found) co_return Fail(found.error());
  const contract::DownloadableOffer& offer = **found;
  if (!acknowledged) co_return Fail(AdapterError::msg("style disclosure must be acknowledged"));

  fs::path temp;
  // Only a name clash leads to another try, up to 16 in all; other errors end the install at once.
  // mkdir makes no parents, so work_dir must already exist.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = work_dir / ("adapter-download-" + random_short_name());
    if (::mkdir(temp.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 15) co_return Fail(AdapterError::io_errno(errno));
  }
  FolderGuard guard{temp};
  const bool peft = offer.offer.format == contract::ImportedAdapterFormat::Peft;
  // The importer takes a folder as PEFT and a single file as Safetensors, so PEFT files get a
  // folder of their own.
  const fs::path folder = peft ? temp / "peft" : temp;
  if (peft && ::mkdir(folder.c_str(), 0700) != 0) co_return Fail(AdapterError::io_errno(errno));

  std::vector<std::string> claimed;
  std::uint64_t finished = 0;
  for (const auto& f : offer.download.files) {
    const std::string name = offer_file_name(f.path);
    std::string stored;
    // Files are stored under fixed names, so the offer's path can't choose where a file lands. It
    // also means that "x.safetensors" and "y.safetensors" in one offer map to the same name and
    // are refused as duplicates.
    if (name.size() >= 12 && name.ends_with(".safetensors")) {
      stored = peft ? "adapter_model.safetensors" : "adapter.safetensors";
    } else if (peft && name == "adapter_config.json") {
      stored = "adapter_config.json";
    } else {
      co_return Fail(AdapterError::msg("adapter offer contains an unsupported file"));
    }
    if (std::find(claimed.begin(), claimed.end(), stored) != claimed.end())
      co_return Fail(AdapterError::msg("adapter offer contains duplicate files"));
    claimed.push_back(stored);
    // finished is captured by value and stays at the total of the earlier files. After a first
    // file of 100 bytes, 20 bytes of the second are reported as 120.
    ChunkProgress progress = [&, finished](std::uint64_t received) {
      if (on_progress)
        on_progress(contract::AdapterInstallProgress{offer_id, finished + received, offer.offer.bytes});
    };
    auto op = download_reviewed_file(downloader, ReviewedFile{f.url, f.sha256, f.bytes}, folder / stored,
                                     progress);
    auto got = co_await std::move(op);
    if (!got) co_return Fail(got.error());
    finished += f.bytes;
  }
  contract::AdapterImportDetails details;
  details.display_name = offer.offer.name;
  details.source_offer_id = offer.offer.id;
  details.source_url = offer.offer.source_url;
  details.source_revision = offer.offer.source_revision;
  details.claimed_license = offer.offer.claimed_license;
  details.terms = offer.offer.terms;
  details.claimed_base_model = offer.offer.claimed_base_model;
  const fs::path source = peft ? folder : temp / "adapter.safetensors";
  auto op = import_adapter(rt, std::move(lib), source, std::move(details), acknowledged_at);
  // Awaiting here keeps the guard, and with it the downloaded files, alive until the import has
  // made its copy.
  co_return co_await std::move(op);
}

}  // namespace vorel::adapters
