#pragma once

// The dialog specifications a gesture grant carries, and the options of the
// two direct dialog commands. Each reads an object (unknown keys ignored) or
// an array in field order; the failure texts are the record reader's.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorel/json/record.hpp"

namespace vorel::shell {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogSpec {
  std::optional<std::string> title;
  std::optional<std::string> button;  // not shown by this shell's dialogs
  std::vector<Filter> filters;
  std::optional<std::string> default_name;
  bool may_create = false;
};

struct ConfirmSpec {
  std::string title;
  std::string message;
  std::optional<std::string> detail;
  std::vector<std::string> buttons;  // cancel label, accept label
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
};

constexpr auto json_record(std::type_identity<Filter>) {
  using namespace vorel::json;
  return record<Filter>("Filter", field("name", &Filter::name),
                        field("extensions", &Filter::extensions));
}

constexpr auto json_record(std::type_identity<DialogSpec>) {
  using namespace vorel::json;
  return record<DialogSpec>("DialogSpec", field("title", &DialogSpec::title, kMayBeLeftOff),
                            field("button", &DialogSpec::button, kMayBeLeftOff),
                            field("filters", &DialogSpec::filters, kMayBeLeftOff),
                            field("defaultName", &DialogSpec::default_name, kMayBeLeftOff),
                            field("mayCreate", &DialogSpec::may_create, kMayBeLeftOff));
}

constexpr auto json_record(std::type_identity<ConfirmSpec>) {
  using namespace vorel::json;
  return record<ConfirmSpec>("ConfirmSpec", field("title", &ConfirmSpec::title, kMayBeLeftOff),
                             field("message", &ConfirmSpec::message, kMayBeLeftOff),
                             field("detail", &ConfirmSpec::detail, kMayBeLeftOff),
                             field("buttons", &ConfirmSpec::buttons, kMayBeLeftOff));
}

constexpr auto json_record(std::type_identity<FileFilter>) {
  using namespace vorel::json;
  return record<FileFilter>("FileFilter", field("name", &FileFilter::name),
                            field("extensions", &FileFilter::extensions));
}

constexpr auto json_record(std::type_identity<DialogOptions>) {
  using namespace vorel::json;
  return record<DialogOptions>("DialogOptions",
                               field("title", &DialogOptions::title, kMayBeLeftOff),
                               field("defaultPath", &DialogOptions::default_path, kMayBeLeftOff),
                               field("filters", &DialogOptions::filters, kMayBeLeftOff),
                               field("directory", &DialogOptions::directory, kMayBeLeftOff),
                               field("multiple", &DialogOptions::multiple, kMayBeLeftOff));
}

// The first line of a confirmation and, when `detail` is not empty, an
// empty line and the detail.
std::string confirm_text(const ConfirmSpec& spec);

}  // namespace vorel::shell
