/*
 * Puts pair requests to the user one dialog at a time and gives the waiting coroutine the answer.
 * GtkPairPrompt::ask, on a Core thread, wraps the request in a PairAsk, queues it on the main loop
 * and waits for its state or the time limit. Queue and dialogs belong to the main thread; only the
 * outcome crosses threads, and settle lets the first value win. Whatever ends a dialog clears
 * `showing` and calls show_next, so the queue moves on.
 */
#include "pair_prompt.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop.hpp"
#include "vorel/runtime/deadline.hpp"
#include "vorel/runtime/watch.hpp"
#include "vorel/server/sibling.hpp"

namespace vorel::desktop {

namespace asio = boost::asio;

std::string pair_prompt_question(const server::PairRequest&) {
  return "An application on this computer asks to connect to Vorel.";
}

std::string pair_prompt_details(const server::PairRequest& r) {
  std::string sends;
  for (const auto& verb : r.send) {
    if (!sends.empty()) sends += ", ";
    sends += verb;
  }
  if (sends.empty()) sends = "nothing";
  return "It says of itself:\nName: " + r.name + "\nId: " + r.id + "\nVersion: " + r.version +
         "\nProgram: " + r.exe + "\nWould send: " + sends;
}

namespace {

enum Outcome : int { kOpen = 0, kApproved = 1, kDeclined = 2, kExpired = 3 };

// One request; the first of the dialog's answer and the time limit settles it.
struct PairAsk {
  server::PairRequest request;
  runtime::Watch<int> state{kOpen};
  std::mutex mutex;
  int outcome = kOpen;
  GtkWidget* dialog = nullptr;  // main thread

  // Returns true only to the call that moves the outcome away from kOpen, so an answer and an
  // expiry that meet cannot both count. The outcome is stored before the watch is set: a waiter
  // woken by it already finds the final value in settled().
  bool settle(int value) {
    {
      std::lock_guard lock(mutex);
      if (outcome != kOpen) return false;
      outcome = value;
    }
    state.set(value);
    return true;
  }
  int settled() {
    std::lock_guard lock(mutex);
    return outcome;
  }
};

// Main thread only.
struct PromptQueue {
  std::function<GtkWindow*()> parent;
  std::string title;
  std::deque<std::shared_ptr<PairAsk>> waiting;
  std::shared_ptr<PairAsk> showing;
};

using Binding = std::pair<std::shared_ptr<PromptQueue>, std::shared_ptr<PairAsk>>;

void show_next(const std::shared_ptr<PromptQueue>& q);

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  Binding bound = *static_cast<Binding*>(data);  // the dialog's copy dies with it
  auto& [q, ask] = bound;
  ask->settle(response == GTK_RESPONSE_ACCEPT ? kApproved : kDeclined);
  ask->dialog = nullptr;
  // Cleared before the destroy below: on_destroy runs inside it, finds that `showing` is no longer
  // this request and returns, so show_next is called once.
  if (q->showing == ask) q->showing.reset();
  gtk_widget_destroy(GTK_WIDGET(dialog));
  show_next(q);
}

// A dialog destroyed without an answer (its parent went away) leaves the
// request open until its time runs out; the next one may show.
void on_destroy(GtkWidget*, gpointer data) {
  Binding bound = *static_cast<Binding*>(data);
  auto& [q, ask] = bound;
  ask->dialog = nullptr;
  if (q->showing != ask) return;
  q->showing.reset();
  show_next(q);
}

// Opens the next dialog unless one is open. Requests that ran out of time while waiting are
// skipped, since their drop task may not have run yet.
void show_next(const std::shared_ptr<PromptQueue>& q) {
  if (q->showing) return;
  while (!q->waiting.empty() && q->waiting.front()->settled() != kOpen) q->waiting.pop_front();
  if (q->waiting.empty()) return;
  auto ask = q->waiting.front();
  q->waiting.pop_front();
  q->showing = ask;

  GtkWindow* parent = q->parent ? q->parent() : nullptr;
  const std::string question = pair_prompt_question(ask->request);
  const std::string details = pair_prompt_details(ask->request);
  // "%s" keeps both texts plain: nothing the application sent is markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), q->title.c_str());
  GtkWidget* decline = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Don't allow", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", GTK_RESPONSE_ACCEPT);
  // Return pressed at once refuses: the default answer and the focus are both on the declining
  // button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  // Escape and closing the window answer GTK_RESPONSE_DELETE_EVENT: declined.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Binding(q, ask),
                        +[](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
                        GConnectFlags(0));
  // Both handlers own a Binding of their own, freed with their closure, so queue and request stay
  // alive as long as the dialog can still signal.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), new Binding(q, ask),
                        +[](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
                        GConnectFlags(0));
  ask->dialog = dialog;
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(decline);
}

// The time ran out: the request leaves the queue, its dialog closes unanswered.
void drop(const std::shared_ptr<PromptQueue>& q, const std::shared_ptr<PairAsk>& ask) {
  if (q->showing == ask) {
    q->showing.reset();
    if (ask->dialog) gtk_widget_destroy(ask->dialog);  // no response is emitted
    ask->dialog = nullptr;
  }
  // Does nothing for a request that has already left the queue, because it was shown or its dialog
  // was destroyed earlier.
  std::erase(q->waiting, ask);
  show_next(q);
}

class GtkPairPrompt final : public server::PairPrompt {
 public:
  explicit GtkPairPrompt(std::shared_ptr<PromptQueue> queue) : queue_(std::move(queue)) {}

  asio::awaitable<std::optional<server::PairAnswer>> ask(server::PairRequest request,
                                                         std::chrono::milliseconds wait) override {
    auto ask = std::make_shared<PairAsk>();
    ask->request = std::move(request);
    auto q = queue_;
    // Posted before the wait starts; drop, if it comes, is queued later at the same priority and
    // so finds the request already handed in.
    run_on_main([q, ask] {
      q->waiting.push_back(ask);
      show_next(q);
    });
    auto answered = ask->state.wait_until([](int v) { return v != kOpen; });
    auto outcome = co_await runtime::with_timeout(std::move(answered), wait);
    // The dialog may answer between the timeout and this line. Then settle returns false, nothing
    // is dropped, and the switch below still reports the user's answer, because it reads settled()
    // and not `outcome`.
    if (!outcome && ask->settle(kExpired)) run_on_main([q, ask] { drop(q, ask); });
    switch (ask->settled()) {
      case kApproved: co_return server::PairAnswer::Approve;
      case kDeclined: co_return server::PairAnswer::Decline;
      default: co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<PromptQueue> queue_;
};

}  // namespace

std::shared_ptr<server::PairPrompt> make_gtk_pair_prompt(std::function<GtkWindow*()> parent,
                                                         std::string title) {
  auto queue = std::make_shared<PromptQueue>();
  queue->parent = std::move(parent);
  queue->title = std::move(title);
  return std::make_shared<GtkPairPrompt>(std::move(queue));
}

}  // namespace vorel::desktop
