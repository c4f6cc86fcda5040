/*
 * Carries out a gesture in three steps: the Core begins it and grants a ticket, the OS runner acts
 * on that grant, and the Core takes the report and gives the final reply. read_begin_answer sorts
 * a Core answer into a grant or a plain reply, and a plain reply ends run_gesture before the OS is
 * touched. MissingCoreGestures answers both Core steps with an error, so nothing runs with it.
 */
#include "vorel/shell/gesture_service.hpp"

#include "vorel/server/shell_routes.hpp"

namespace vorel::shell {

BeginResult MissingCoreGestures::begin(std::string_view channel, json::Array) {
  return shell_reply_err_code(std::string(channel) + ": Core has no gesture service yet",
                              "native_required");
}

json::Value MissingCoreGestures::complete(const std::string&, const Report&) {
  return shell_reply_err_code("Core has no gesture service yet", "native_required");
}

std::vector<Kind> offered_gesture_kinds() {
  return {Kind::PickFolder, Kind::PickFile, Kind::SaveFile, Kind::Confirm,
          Kind::Reveal,     Kind::Drag,     Kind::OpenUrl,  Kind::Relaunch};
}

BeginResult read_begin_answer(std::string_view channel, json::Value answer) {
  const json::Value* id = answer.is_object() ? answer.find("gestureId") : nullptr;
  // No gestureId means the Core has already settled the call, so its answer passes through
  // unchanged.
  if (!id) return answer;
  std::string prefix = std::string(channel) + ": ";
  auto ticket = check_ticket_form(id->is_string() ? std::string_view(id->as_string()) : "");
  if (!ticket) return shell_reply_err_code(prefix + ticket.error(), "bad_request");
  const json::Value* kind = answer.find("kind");
  auto parsed =
      kind && kind->is_string() ? server::parse_gesture_kind(kind->as_string()) : std::nullopt;
  if (!parsed) return shell_reply_err_code(prefix + "unknown gesture kind", "bad_request");
  const json::Value* spec = answer.find("spec");
  return GestureGrant{std::move(*ticket), *parsed, spec ? *spec : json::Value(nullptr)};
}

GestureResult run_gesture(ShellGestures& gestures, OsRunner& runner, std::string_view channel,
                          json::Array args) {
  if (!server::is_gesture_channel(channel)) {
    return {shell_reply_err_code(std::string(channel) + ": not a gesture channel", "bad_request"),
            false};
  }
  BeginResult begun = gestures.core->begin(channel, std::move(args));
  if (auto* reply = std::get_if<json::Value>(&begun)) return {std::move(*reply), false};
  const GestureGrant& grant = std::get<GestureGrant>(begun);
  // The ticket is spent before the OS acts, so a repeated ticket cannot run the gesture twice,
  // even when the first run fails.
  if (!gestures.used.mark_used(grant.ticket)) {
    return {shell_reply_err_code(std::string(channel) + ": gesture ticket already used",
                                 "gesture_spent"),
            false};
  }
  auto action = os_gesture_for(grant);
  // A grant that maps to no OS action still becomes a failed report, so complete is called for it
  // too.
  Report report = action ? runner.run(*action) : Report::failed(action.error());
  json::Value reply = gestures.core->complete(grant.ticket, report);
  const json::Value* ok = reply.is_object() ? reply.find("ok") : nullptr;
  // Relaunch needs both sides to agree: the OS step is Done and the Core's reply holds a boolean
  // ok that is true.
  bool relaunch = grant.kind == Kind::Relaunch && report.outcome == Outcome::Done && ok &&
                  ok->is_bool() && ok->as_bool();
  return {std::move(reply), relaunch};
}

}  // namespace vorel::shell
