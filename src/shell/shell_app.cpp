/*
 * Runs the application window: a GTK toplevel holding one WebKit view that loads its page from a
 * custom URI scheme. Builder collects the settings, and run creates a Shell, builds the window and
 * enters the main loop. A page message enters at handle_message, gets an id in pending_, and goes
 * to shell_call or to the dispatcher. The answer returns through reply_for and finish, which hop
 * to the main thread, as emit does for events. GTK, WebKit and pending_ belong to that thread, so
 * work from pool threads must take the same way.
 */
#include "shell/shell_app.h"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "core/app.h"
#include "shell/shell_assets.h"
#include "shell/shell_dialogs.h"
#include "shell/shell_open_url.h"
#include "shell/shell_policy.h"
#include "shell/shell_reply.h"

// The resource bundle linked into the program. It has C linkage, and build registers it before the
// first asset is looked up.
extern "C" GResource* velmora_resources_get_resource(void);

namespace velmora::shell {
namespace {

using nlohmann::json;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
// Takes over a reference and adds none. A borrowed object must go through g_object_ref first, as
// handle_message does with the JavaScript context, or it would be released once too often.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// The reply is a reference-counted type of its own and not a GObject, so g_object_unref cannot be
// used on it.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// Runs `fn` on the main thread: at once when called there, else from the main loop.
void on_main_thread(std::function<void()> fn) {
  // The function goes on the heap because the C callback carries a single pointer and may run long
  // after this call has returned. The destroy callback deletes it once it has run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; any other value would call the function again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The result is 32 hex digits made from 16 random bytes.
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for: after 10 bytes the next call asks for 6 more
  // at offset 10.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  // Two digits with a leading zero, so byte 10 becomes "0a" and the length stays fixed.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Copies the bytes by their length, so the text outlives the GBytes and may contain zero bytes.
std::string bytes_text(GBytes* b) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  return std::string(data, size);
}

// The state of the one window; created once and kept for the life of the process, since replies and
// events from pool threads may still be on their way to the main loop when the window closes.
class Shell {
 public:
  // The token is drawn once per Shell and so stays the same across page loads. App is held by
  // reference and must outlive the Shell.
  Shell(AppContext ctx, RunOptions options, App& app, Dispatcher dispatcher, bool opener, bool dialogs)
      : ctx_(std::move(ctx)), options_(options), app_(app), dispatcher_(std::move(dispatcher)),
        opener_(opener), dialogs_(dialogs), token_(random_token()) {}

  Result<void> build();
  // May be called from any thread; the payload must be JSON text.
  void emit(std::string event, std::string payload_json);

 private:
  // scheme
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  // view
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  // automation
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  void accept_test_certificate();
  // bridge
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  void handle_message(JSCValue* value, ReplyPtr reply);
  void shell_call(const std::string& name, const json& args, Reply answer);
  void finish(std::uint64_t id, Result<std::string> result);
  Reply reply_for(std::uint64_t id);
  void open_externally(const std::string& uri);

  AppContext ctx_;
  RunOptions options_;
  App& app_;
  Dispatcher dispatcher_;
  bool opener_, dialogs_;
  // build writes it into the bridge script, and handle_message compares it with the token in each
  // message.
  std::string token_;

  GPtr<WebKitWebContext> context_;
  GPtr<WebKitUserContentManager> content_;
  // Becomes null together with view_ when the window is destroyed, while the Shell lives on.
  // Callbacks that may run later must test them first.
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view_ = nullptr;  // owned by the window

  // What is needed to answer one page message later: the reply itself and the JavaScript context
  // in which the answer's value is made. Both references are held until finish erases the entry or
  // a new page clears the map.
  struct Pending {
    ReplyPtr reply;
    GPtr<JSCContext> js;
  };
  // Main thread only. Cleared when the page commits a new load: such replies are dropped.
  std::map<std::uint64_t, Pending> pending_;
  // Ids only count up, so a late answer to a dropped message finds no entry and cannot reach a
  // newer message.
  std::uint64_t next_id_ = 1;
};

// ---- the app scheme ----

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->serve(request);
}

// Answers one request for the app scheme from the embedded assets. Each path through it finishes
// the request exactly once, either with an error or with a response.
void Shell::serve(WebKitURISchemeRequest* request) {
  auto refuse = [&](const char* why) {
    // finish_error does not take the error over, so it is freed here.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method is treated as GET.
  if (method && g_strcmp0(method, "GET") != 0) return refuse("only GET is served");
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  // The path keeps its percent escapes, so lookup_asset sees "a%2Fb" as written and not as "a/b".
  // Text that does not parse gives null, which the next test catches before the host is read.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(uri_text, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH), nullptr), g_uri_unref);
  if (!uri || g_strcmp0(g_uri_get_host(uri.get()), ctx_.security.host.c_str()) != 0)
    return refuse("unknown host");
  auto asset = lookup_asset(g_uri_get_path(uri.get()));
  if (!asset) return refuse("the page is not embedded");
  gsize size = 0;
  g_bytes_get_data(asset->bytes.get(), &size);
  // The stream holds its own reference to the bytes, so it can be read after `asset` has gone out
  // of scope.
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(asset->bytes.get()));
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The policy goes out with each asset that is served, so it does not depend on a tag in the
  // page.
  soup_message_headers_append(headers, "Content-Security-Policy", ctx_.security.csp.c_str());
  // Keeps WebKit to the declared content type instead of guessing one from the bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- navigation, windows, permissions ----

void Shell::open_externally(const std::string& uri) {
  // Without Builder::opener() no link leaves the view for the desktop, and the request is dropped
  // without a log line.
  if (!opener_) return;
  auto checked = check_open_url(ctx_, uri);
  if (!checked) return;
  // Opens what check_open_url returned, not the text the page supplied.
  if (auto r = open_url_with_default_application(*checked); !r) log::err("[SHELL] ❌ {}", r.error());
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* self = static_cast<Shell*>(data);
  // Must come first: a response decision is of another class than the navigation decision that the
  // code below casts to.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded into the view's hands: only what it can show is loaded.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the choice to WebKit's default; TRUE tells it that the decision was made here.
    return FALSE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  // Both conditions are needed, so that a link followed without a user gesture does not count as a
  // click.
  bool link_click = webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(nav);
  auto verdict = decide_navigation(self->ctx_, uri ? uri : "", link_click);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window, ever; a link the user clicked to the outside goes to the desktop.
    webkit_policy_decision_ignore(decision);
    // Even a verdict of kAllow loads nothing here, since the decision has already been ignored.
    if (verdict == Navigation::kOpenExternally) self->open_externally(uri);
    return TRUE;
  }
  if (verdict == Navigation::kAllow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view stays on its current page, also when the address is then opened outside.
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::kOpenExternally) self->open_externally(uri);
  else log::info("[SHELL] navigation refused: {}", uri ? uri : "");
  return TRUE;
}

// Null tells WebKit that no new view is made. It backs up on_decide_policy, which already refuses
// new-window actions.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Waits for the commit and not for the start, because a load that is refused before then leaves
  // the old page, and its open replies, in place.
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: replies still owed to the old one are dropped, unanswered.
    static_cast<Shell*>(data)->pending_.clear();
  }
}

// Refuses every request, whatever its kind, without asking the user; TRUE marks it as handled.
gboolean Shell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The chooser speaks the language the page shows: its document's `lang`, read in a world of the
// shell's own, where no page script can stand in for the document.
gboolean Shell::on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  struct Asked {
    Shell* shell;
    WebKitFileChooserRequest* request;  // referenced until the chooser is shown or the request cancelled
  };
  // The script's answer arrives after this handler has returned, so the request needs a reference
  // of its own until then.
  g_object_ref(request);
  webkit_web_view_evaluate_javascript(
      view, "document.documentElement.lang", -1, "velmora-shell", nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer asked_data) {
        // Both owners are set up first, so each way out below frees the struct and drops the
        // reference.
        std::unique_ptr<Asked> asked(static_cast<Asked*>(asked_data));
        std::unique_ptr<WebKitFileChooserRequest, decltype(&g_object_unref)> request(asked->request, &g_object_unref);
        GError* error = nullptr;
        // When the script fails the value is null and the chooser falls back to English.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The page's two languages, English its first: anything but Polish is English.
        bool english = true;
        if (value && jsc_value_is_string(value)) {
          std::unique_ptr<char, decltype(&g_free)> lang(jsc_value_to_string(value), g_free);
          // The match is exact, so "pl" is the one value that selects Polish.
          english = !lang || std::string_view(lang.get()) != "pl";
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        // The window may have closed while the script ran. The request is then cancelled, as there
        // is no parent left to show a chooser on.
        if (!asked->shell->window_) return webkit_file_chooser_request_cancel(request.get());
        run_page_file_chooser(GTK_WINDOW(asked->shell->window_), request.get(), english);
      },
      new Asked{static_cast<Shell*>(data), request});
  return TRUE;
}

void Shell::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  // The window's "destroy" handler does the rest: it clears both pointers and ends the main loop.
  if (self->window_) gtk_widget_destroy(self->window_);
}

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::err("[SHELL] ❌ the page's web process ended (reason {})", static_cast<int>(reason));
}

// ---- automation ----

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  const auto& v = self->ctx_.package.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal, which on_create_web_view answers.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Shell::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Automation drives the one existing view, which build marked as controlled by automation, and
  // gets no view of its own.
  return static_cast<Shell*>(data)->view_;
}

void Shell::accept_test_certificate() {
  // Whether a certificate applies is decided from the automation flag and the environment variable
  // together; without a path nothing changes.
  auto path = test_trusted_certificate(options_.automation, g_getenv(kTestTrustedCertificateVariable.data()));
  if (!path) return;
  GError* error = nullptr;
  GPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(path->c_str(), &error));
  if (!cert) {
    log::err("[SHELL] ❌ the test certificate cannot be read: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  // The exception covers this one certificate on the listed hosts; other hosts keep the normal TLS
  // checks.
  for (auto host : kTestCertificateHosts)
    webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert.get(), std::string(host).c_str());
  log::info("[SHELL] automation: the test certificate is accepted for the loopback host names");
}

// ---- the bridge ----

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  // The handler takes its own reference, since the answer may come long after the signal has
  // ended. TRUE tells WebKit that the reply is being handled.
  static_cast<Shell*>(data)->handle_message(value, ReplyPtr(webkit_script_message_reply_ref(reply)));
  return TRUE;
}

// Makes the function that answers one message from whatever thread it is called on. It captures
// the bare Shell pointer, which stays valid because run never deletes the Shell. A second call
// finds no entry and does nothing.
Reply Shell::reply_for(std::uint64_t id) {
  return [this, id](Result<std::string> result) {
    on_main_thread([this, id, result = std::move(result)]() mutable { finish(id, std::move(result)); });
  };
}

void Shell::handle_message(JSCValue* value, ReplyPtr reply) {
  // The message is registered before it is checked, so that refusals are answered on the same path
  // as results. An answer given on the main thread may run finish, and erase the entry, before
  // this method returns.
  const std::uint64_t id = next_id_++;
  pending_.emplace(id, Pending{std::move(reply), GPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
  Reply answer = reply_for(id);

  // Null once the window is gone, which the test below treats as a foreign page.
  const char* page_uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::unique_ptr<char, GFree> text(jsc_value_to_json(value, 0));
  // A value with no JSON form gives no text and becomes a JSON null, which is refused for not
  // being an object.
  json msg = text ? read_json(text.get()) : json();
  // Only the top frame of the app's own page holds the token (it is injected nowhere else).
  if (!page_uri || !is_app_uri(ctx_, page_uri) || !msg.is_object() || !msg.contains("token") ||
      !msg["token"].is_string() || msg["token"].get<std::string>() != token_)
    return answer(fail("Message refused: not from the application page"));
  if (!msg.contains("name") || !msg["name"].is_string()) return answer(fail("Message refused: no command name"));
  std::string name = msg["name"].get<std::string>();
  // Missing arguments, or ones that are not an object, become {}, so the code after this can rely
  // on an object.
  json args = msg.contains("args") && msg["args"].is_object() ? std::move(msg["args"]) : json::object();
  // Frees the raw text before the command runs, so that a large message is not held twice.
  text.reset();
  // The prefix decides the route: these names never reach the dispatcher, even when shell_call
  // does not know them.
  if (name.starts_with(kShellCallPrefix)) return shell_call(name, args, std::move(answer));
  // Calling an empty std::function would throw, so a run without a handler answers with a fault
  // instead.
  if (!dispatcher_) return answer(fail(fmt::format("Command {} not found", name)));
  dispatcher_(app_, name, std::move(args), std::move(answer));
}

void Shell::finish(std::uint64_t id, Result<std::string> result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // the page that asked has gone
  // The value is built in the context of the page that asked, as kept in the entry.
  JsValue value = reply_value(it->second.js.get(), std::move(result));
  webkit_script_message_reply_return_value(it->second.reply.get(), value.get());
  // Comes last, because erasing releases the reply and the context that the lines above use.
  pending_.erase(it);
}

void Shell::shell_call(const std::string& name, const json& args, Reply answer) {
  GtkWindow* parent = GTK_WINDOW(window_);
  // The test calls come before the permission check and exist only under automation. Otherwise
  // their names go on to check_shell_call like any other.
  if (options_.automation && name == kTestEmitCall) {
    // Emits from a pool thread, as the background services do.
    if (!args.contains("event") || !args["event"].is_string()) return answer(fail("plugin:test|emit: event missing"));
    std::string event = args["event"].get<std::string>();
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    // Copies the event and the payload, since `args` may be gone when the task runs. The call is
    // answered without waiting for the event to be delivered.
    app_.pool().spawn([app = &app_, event, payload] { app->emit(event, payload); });
    return answer("null");
  }
  if (options_.automation && name == kTestReplyCall) {
    // Answers with exactly the bytes given, from a pool thread as commands do, so a test can send any
    // reply text, ill-formed UTF-8 included.
    const bool error = args.contains("error");
    // When both keys are given, "error" wins and "result" is ignored.
    const char* key = error ? "error" : "result";
    if (!args.contains(key) || !args[key].is_string())
      return answer(fail("plugin:test|reply: result or error missing"));
    // Base64 lets bytes that are not valid UTF-8 travel inside a JSON string.
    auto bytes = base64_decode(args[key].get<std::string>());
    if (!bytes) return answer(fail(fmt::format("plugin:test|reply: {}", bytes.error())));
    std::string text(bytes->begin(), bytes->end());
    app_.pool().spawn([answer = std::move(answer), text = std::move(text), error] {
      answer(error ? Result<std::string>(fail(text)) : Result<std::string>(text));
    });
    return;
  }
  if (options_.automation && name == kTestRespondDialogCall) {
    // Missing or not a boolean counts as false, so the dialog is then dismissed rather than
    // accepted.
    bool accept = args.contains("accept") && args["accept"].is_boolean() && args["accept"].get<bool>();
    std::optional<std::string> path;
    if (args.contains("path") && args["path"].is_string()) path = args["path"].get<std::string>();
    return answer(respond_to_latest_dialog(accept, path) ? "true" : "false");
  }
  if (options_.automation && name == kTestDialogLabelsCall) {
    auto labels = latest_dialog_labels();
    if (!labels) return answer("null");
    return answer(json{{"kind", labels->kind}, {"title", labels->title}, {"buttons", labels->buttons},
                       {"filters", labels->filters}}
                      .dump());
  }
  // From here on a call must be permitted for this window's label, and after that its feature must
  // also have been switched on in Builder.
  if (auto allowed = check_shell_call(ctx_, ctx_.window.label, name); !allowed) return answer(fail(allowed.error()));
  auto message_arg = [&]() -> Result<void> {
    if (!args.contains("message") || !args["message"].is_string()) return fail(fmt::format("{}: message missing", name));
    return {};
  };
  if (dialogs_ && name == "plugin:dialog|message") {
    // Checked before the dialog is shown, so a call without a message fails without showing the
    // user an empty box.
    if (auto m = message_arg(); !m) return answer(fail(m.error()));
    return show_message_dialog(parent, args, std::move(answer));
  }
  if (dialogs_ && (name == "plugin:dialog|confirm" || name == "plugin:dialog|ask")) {
    if (auto m = message_arg(); !m) return answer(fail(m.error()));
    return show_question_dialog(parent, args, name == "plugin:dialog|ask", std::move(answer));
  }
  // The reply is handed to the dialog code, which gives the answer in place of this method.
  if (dialogs_ && name == "plugin:dialog|open") return show_open_dialog(parent, args, std::move(answer));
  if (dialogs_ && name == "plugin:dialog|save") return show_save_dialog(parent, args, std::move(answer));
  if (opener_ && name == "plugin:opener|open_url") {
    if (!args.contains("url") || !args["url"].is_string()) return answer(fail("plugin:opener|open_url: url missing"));
    // The same check as for clicked links, but here a refusal is reported to the page.
    auto url = check_open_url(ctx_, args["url"].get<std::string>());
    if (!url) return answer(fail(url.error()));
    if (auto r = open_url_with_default_application(*url); !r) return answer(fail(r.error()));
    return answer("null");
  }
  // Reached by unknown names and also by permitted ones whose feature is off, such as
  // "plugin:opener|open_url" without Builder::opener().
  answer(fail(fmt::format("Shell call {} is not allowed", name)));
}

void Shell::emit(std::string event, std::string payload_json) {
  on_main_thread([this, event = std::move(event), payload = std::move(payload_json)] {
    // The window may have closed between the call and this point, so the view is tested here on
    // the main thread and not before the hop.
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    // Events are dropped while the view shows anything but the app's own page.
    if (!uri || !is_app_uri(ctx_, uri)) return;
    // Parses without exceptions, just to test the text; the page is sent the original payload.
    if (json::parse(payload, nullptr, false).is_discarded()) {
      log::err("[SHELL] ❌ event {} dropped: its payload is not JSON", event);
      return;
    }
    // The entries become the script's parameters `event` and `payload`. The text therefore arrives
    // as data, and quotes in it cannot change the script.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    // The call takes over the variant made from the dictionary. With no callback set, nothing
    // waits for the script, and a page that has not defined the function ignores the event.
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__velmoraDeliverEvent) window.__velmoraDeliverEvent(event, payload);", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// ---- building the window ----

std::filesystem::path webview_dir(const char* base) {
  // For the base /home/u/.local/share the result is /home/u/.local/share/velmora/webview.
  auto dir = std::filesystem::path(base) / "velmora" / "webview";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Both levels are set to 0700, so other users cannot list the page's stored data.
  std::filesystem::permissions(dir.parent_path(), std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

// Works in a fixed order: resources, context and scheme, bridge, then window and view, and the
// page load last, so that the first request finds everything in place. It runs once, on the main
// thread after GTK has started.
Result<void> Shell::build() {
  g_resources_register(velmora_resources_get_resource());

  // A persistent store, so the page's local storage survives restarts; the origin is fixed.
  auto data_dir = webview_dir(g_get_user_data_dir());
  auto cache_dir = webview_dir(g_get_user_cache_dir());
  GPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!context_) return fail("the web view context cannot be created");
  // This model keeps caching to a minimum, which saves memory; the assets come from the program
  // itself.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  auto* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, ctx_.security.scheme.c_str());
  // Passes `this` without a destroy callback, which suits a Shell that is never deleted.
  webkit_web_context_register_uri_scheme(context_.get(), ctx_.security.scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    accept_test_certificate();
  }

  // The bridge: a message handler with replies, and its script in the app's own top frame only.
  content_.reset(webkit_user_content_manager_new());
  // The null world is the page's normal script world. The name must match the part after "::" in
  // the signal below, or no message would arrive.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "velmora", nullptr))
    return fail("the bridge cannot be registered");
  g_signal_connect(content_.get(), "script-message-with-reply-received::velmora", G_CALLBACK(on_message), this);
  auto script_bytes = app_resource("bridge.js");
  if (!script_bytes) return fail("the bridge script is not embedded");
  std::string script = bytes_text(script_bytes->get());
  const std::string placeholder = "@VELMORA_BRIDGE_TOKEN@";
  // Only the first placeholder is replaced, so the script must use it once. A script without it
  // stops the start, since its messages would all be refused.
  auto at = script.find(placeholder);
  if (at == std::string::npos) return fail("the bridge script has no token place");
  script.replace(at, placeholder.size(), token_);
  const std::string allow = ctx_.origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  // Injected at document start, so the bridge exists before the page's own scripts run. The allow
  // list keeps it, and the token, to pages of the app's origin.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);

  GPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // Console output goes to stdout only under automation.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), options_.automation);
  // The page is flat (no 3D, video or canvas) and paints fine in one surface, while compositing layers
  // cost the web process a third of its memory (GL textures per tile, the compositor's threads);
  // without a GPU that is well over 100 MB.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return fail("the window cannot be created");
  gtk_widget_set_name(window_, ctx_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), ctx_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), ctx_.window.width, ctx_.window.height);
  GdkGeometry hints{};
  hints.min_width = ctx_.window.min_width;
  hints.min_height = ctx_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), ctx_.window.resizable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), ctx_.window.focus);
  std::string icon_path = std::string(kAppResourcePrefix) + "/" + ctx_.window.icon;
  // A missing icon is not a fault; the window then has none set. The window keeps its own
  // reference, so this one is dropped.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  // Clears the pointers before the loop ends, so replies and events still queued see null and not
  // a destroyed widget.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Shell*>(data)->window_ = nullptr;
                     static_cast<Shell*>(data)->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // Created through g_object_new because the context, the content manager and the automation flag
  // can be set only at construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       content_.get(), "settings", settings.get(), "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  if (!view_) return fail("the web view cannot be created");
  // The signals are connected before the load below, so the very first navigation already passes
  // through on_decide_policy.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_run_file_chooser), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // The window takes ownership of the view here, and destroying the window releases it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, ctx_.start_uri().c_str());
  if (ctx_.window.visible) gtk_widget_show_all(window_);
  if (ctx_.window.focus) {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  return {};
}

}  // namespace

// Like the other setters it just stores a value and returns the Builder for chaining; the value
// takes effect when run hands it to the Shell.
Builder& Builder::opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::dialogs() {
  dialogs_ = true;
  return *this;
}
Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  // run moves the handler on into the Shell, so a Builder serves for one run.
  dispatcher_ = std::move(dispatcher);
  return *this;
}
Builder& Builder::manage(App& app) {
  // Only the address is kept, so the App must outlive run and any events still on their way.
  app_ = &app;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<void> Builder::run(AppContext context, RunOptions options) {
  // The App is the one required setting: the Shell holds a reference to it, which cannot be null.
  if (!app_) return fail("no application state is managed");
  g_set_prgname(context.package.identifier.c_str());
  g_set_application_name(context.package.product_name.c_str());
  // Reports a missing display as a fault, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("the display cannot be opened");
  // The window's class is what the desktop matches against the .desktop file's StartupWMClass;
  // GTK would capitalise it. Set after start-up, which resets it.
  gdk_set_program_class(context.package.identifier.c_str());

  // Kept for the life of the process: see Shell.
  auto* shell = new Shell(std::move(context), options, *app_, std::move(dispatcher_), opener_, dialogs_);
  if (auto built = shell->build(); !built) return built;
  // Set after build, when the view exists, and before the setup hook, so that events the hook
  // emits reach the Shell.
  app_->set_emitter([shell](const std::string& event, const std::string& payload) { shell->emit(event, payload); });

  if (setup_) {
    // A failing hook ends run before the main loop starts.
    if (auto r = setup_(*app_); !r) return fail(fmt::format("the setup hook failed: {}", r.error()));
  }
  // Blocks until the window's destroy handler calls gtk_main_quit.
  gtk_main();
  return {};
}

}  // namespace velmora::shell
