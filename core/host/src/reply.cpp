/*
 * Builds the JSON objects that answer IPC calls. A success is {"ok": true, "data": ...}, a failure
 * is {"ok": false, "error": ...}, and one pair of functions adds a "code" member after the
 * message. The overloads that take typed errors reduce them to text and go through the plain
 * failure builders, so their replies carry no code.
 */
#include "vorel/host/reply.hpp"

#include "vorel/json/json.hpp"
#include "vorel/library/error.hpp"
#include "vorel/processor_api/values.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/io_error.hpp"

namespace vorel::host {

IpcReply reply_ok(json::Value data) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("data", std::move(data));
  return json::Value(std::move(o));
}

IpcReply reply_err_owned(std::string message) {
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", std::move(message));
  return json::Value(std::move(o));
}

IpcReply reply_err(std::string_view message) {
  return reply_err_owned(std::string(message));
}

// The message is moved into the object while the code is copied, so the code's view needs to stay
// valid just for the duration of this call.
IpcReply reply_err_code_owned(std::string message, std::string_view code) {
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", std::move(message));
  o.push_back("code", std::string(code));
  return json::Value(std::move(o));
}

IpcReply reply_err_code(std::string_view message, std::string_view code) {
  return reply_err_code_owned(std::string(message), code);
}

json::Value reply_path(const std::filesystem::path& path) {
  json::Object o;
  o.push_back("path", storage::path_text_lossy(path));
  return json::Value(std::move(o));
}

IpcReply reply_err_json(const json::Error& error) {
  if (error.line == 0) return reply_err(error.message);
  return reply_err_owned(error.message + " at line " + std::to_string(error.line) + " column " +
                         std::to_string(error.column));
}

IpcReply reply_err_library(const library::LibraryError& error) {
  return reply_err_owned(error.text());
}

IpcReply reply_err_storage_location(const storage::StorageLocationError& error) {
  return reply_err_owned(error.text());
}

IpcReply reply_err_processor(const processor_api::ProcessorError& error) {
  return reply_err(error.text());
}

IpcReply reply_err_stems(const storage::IoError& error) {
  return reply_err(error.text());
}

IpcReply reply_err_stems(std::string_view message) {
  return reply_err(message);
}

}  // namespace vorel::host
