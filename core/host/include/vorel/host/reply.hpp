#pragma once

// Builders of the whole reply envelope as a JSON object, for the paths that
// answer it themselves (the gesture halves, the require_* refusals): success
// {ok:true, data}, error {ok:false, error} and coded error
// {ok:false, error, code}, always in that key order. The error-type builders
// give the error's display text and never a code.
//
// Pure functions; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorel/json/value.hpp"

namespace vorel::json {
struct Error;
}
namespace vorel::storage {
struct IoError;
struct StorageLocationError;
}  // namespace vorel::storage
namespace vorel::library {
struct LibraryError;
}
namespace vorel::processor_api {
struct ProcessorError;
}

namespace vorel::host {

// A complete reply envelope (a JSON object).
using IpcReply = json::Value;

IpcReply reply_ok(json::Value data);
IpcReply reply_err(std::string_view message);
IpcReply reply_err_owned(std::string message);
IpcReply reply_err_code(std::string_view message, std::string_view code);
IpcReply reply_err_code_owned(std::string message, std::string_view code);
// {path: <the path as text, invalid bytes as U+FFFD>}: data, not an envelope.
json::Value reply_path(const std::filesystem::path& path);

// "<message> at line L column C" when the error has a position, else the message.
IpcReply reply_err_json(const json::Error& error);
IpcReply reply_err_library(const library::LibraryError& error);
IpcReply reply_err_storage_location(const storage::StorageLocationError& error);
IpcReply reply_err_processor(const processor_api::ProcessorError& error);
// A stem failure: an I/O error's text, or a message ("stem is unavailable").
IpcReply reply_err_stems(const storage::IoError& error);
IpcReply reply_err_stems(std::string_view message);

}  // namespace vorel::host
