/*
 * Shows GTK message, question and file-chooser dialogs without blocking, and turns the user's
 * response into JSON text for the caller's callback. A show function builds the dialog, hands a
 * heap-allocated state holding the callback to its "response" signal and returns; the handler
 * later takes that state back, releases the dialog and answers. Message dialogs and choosers the
 * page asked for are also kept in two process-wide lists, through which respond_to_latest_dialog
 * answers the newest and latest_dialog_labels describes it. The page's own file inputs run
 * similarly, but answer a WebKit request and stay out of those lists. Picked files are recorded
 * before the answer goes out.
 */
#include "shell/shell_dialogs.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "platform/shell_save_paths.h"
#include "shell/shell_texts.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

// A member of the wrong type counts as missing, so {"title": 5} gives the fallback. A present but
// empty string is returned as it is, without the fallback.
std::string text_arg(const json& args, const char* key, std::string fallback = {}) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool bool_arg(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

GtkMessageType message_type(const json& args) {
  auto kind = text_arg(args, "kind", "info");
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Message and question dialogs that are open, newest last (main thread only).
std::vector<GtkWidget*>& open_dialogs() {
  // Allocated once and never deleted, so no destructor at exit can take the list away from a late
  // caller.
  static auto* dialogs = new std::vector<GtkWidget*>;
  return *dialogs;
}

// Owned by the signal connection from present() until on_message_response takes it back.
struct DialogState {
  DialogAnswer answer;
  bool question = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back what present() released, so the state is freed on return, after its answer has run.
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  auto& list = open_dialogs();
  // Unlisted before it is destroyed, so the list never holds a dead widget, and a dialog opened
  // from within the answer finds this one already gone.
  list.erase(std::remove(list.begin(), list.end(), GTK_WIDGET(dialog)), list.end());
  // Disconnect first: destroying the dialog would answer a second time with GTK_RESPONSE_DELETE_EVENT.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window also arrives here, with a response other than ACCEPT, so a question then
  // answers false.
  if (state->question)
    state->answer(response == GTK_RESPONSE_ACCEPT ? "true" : "false");
  else
    state->answer("null");
}

// With a title, the title is the main text and the message goes below it; without one, the message
// itself is the main text and the window title falls back to the application's name.
GtkWidget* new_message_dialog(GtkWindow* parent, const json& args, GtkMessageType type) {
  auto message = text_arg(args, "message");
  auto title = text_arg(args, "title");
  // The page's text is passed through "%s", so a percent sign in it is shown and not read as a
  // format directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             title.empty() ? message.c_str() : title.c_str());
  if (!title.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Velmora" : title.c_str());
  return dialog;
}

void present(GtkWidget* dialog, std::unique_ptr<DialogState> state) {
  open_dialogs().push_back(dialog);
  // From here the handler owns the state; it must run exactly once for each dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state.release());
  gtk_widget_show_all(dialog);
}

// Drops one reference of any GObject: the choosers here, and the WebKit request as well.
struct NativeUnref {
  void operator()(gpointer n) const { g_object_unref(n); }
};

// Owned by the "response" connection, unless respond_to_latest_chooser takes it over. run_chooser
// fills it by position, so the order of the members matters.
struct ChooserState {
  DialogAnswer answer;
  bool save = false;
  bool multiple = false;
  std::vector<std::string> extensions;  // of the dialog's filters, "*" left out
  bool files = false;  // picks files to open (not a folder): the picks may be read later
};

// File choosers that are open, newest last (main thread only), for the automation mode's answers.
std::vector<std::pair<GtkFileChooserNative*, ChooserState*>>& open_choosers() {
  // The entries own nothing: whoever ends a chooser must remove its entry before freeing the two
  // pointers.
  static auto* choosers = new std::vector<std::pair<GtkFileChooserNative*, ChooserState*>>;
  return *choosers;
}

void forget_chooser(GtkFileChooserNative* native) {
  auto& list = open_choosers();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == native; }), list.end());
}

// Compares with the dot and without regard to ASCII case: "photo.PNG" ends with "png", "mypng"
// does not.
bool ends_with_extension(const std::string& file, const std::string& ext) {
  return ascii_iends_with(file, "." + ext);
}

// A save dialog's answer. Besides the chosen path, the path with a filter's extension added counts as
// chosen (the page completes a name typed without one), but only while no such file exists: nothing
// the dialog did not ask about may be overwritten.
void answer_chooser(ChooserState& state, const char* file) {
  if (!file) return state.answer("null");
  if (state.save) {
    record_save_dialog_path(file);
    std::string chosen(file);
    // With "/a/report" and the extensions "pdf" and "txt", "/a/report.pdf" and "/a/report.txt" are
    // recorded too, each only if absent. With "/a/report.pdf", the first is skipped and
    // "/a/report.pdf.txt" may be added.
    for (const std::string& ext : state.extensions) {
      std::error_code ec;
      // The error code is tested after exists() has set it: a path whose existence cannot be
      // determined is not recorded.
      if (!ends_with_extension(chosen, ext) && !std::filesystem::exists(chosen + "." + ext, ec) && !ec)
        record_save_dialog_path(chosen + "." + ext);
    }
    return state.answer(json(chosen).dump());
  }
  if (state.files) record_open_dialog_path(file);
  // A multiple choice answers with a list even for this single path, the same shape chosen_json
  // gives.
  state.answer(state.multiple ? json::array({std::string(file)}).dump() : json(std::string(file)).dump());
}

// Malformed entries are skipped without an error. The extensions of all filters end up in one
// list, whichever filter the user selects later.
void add_filters(GtkFileChooser* chooser, const json& args, std::vector<std::string>& extensions) {
  if (!args.is_object()) return;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(f, "name", "Pliki").c_str());
    auto ext = f.find("extensions");
    if (ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext)
        if (e.is_string()) {
          // "*" matches every name and offers nothing to append, so it becomes a pattern but not
          // an extension; "pdf" becomes the pattern "*.pdf".
          if (e.get<std::string>() != "*") extensions.push_back(e.get<std::string>());
          auto pattern = e.get<std::string>() == "*" ? std::string("*") : "*." + e.get<std::string>();
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// An existing absolute folder is opened directly. Otherwise the path is split: for a save with
// "/home/u/report.pdf", the chooser opens in "/home/u" if that exists and proposes "report.pdf". A
// relative "report.pdf" sets the proposed name alone.
void apply_default_path(GtkFileChooser* chooser, const json& args, bool save) {
  namespace fs = std::filesystem;
  auto text = text_arg(args, "defaultPath");
  if (text.empty()) return;
  fs::path p(text);
  std::error_code ec;
  if (p.is_absolute() && fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.is_absolute() && p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  // A proposed name makes sense to GTK only in a chooser that saves, hence the check.
  if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

// GTK returns newly allocated names, which are copied into the JSON and then freed here. A single
// choice without a local file name gives "null"; a multiple one gives a list, possibly empty.
std::string chosen_json(GtkFileChooser* chooser, bool multiple, bool record) {
  if (!multiple) {
    std::unique_ptr<char, decltype(&g_free)> file(gtk_file_chooser_get_filename(chooser), g_free);
    if (file && record) record_open_dialog_path(file.get());
    return file ? json(std::string(file.get())).dump() : "null";
  }
  json list = json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it; it = it->next) {
    if (record) record_open_dialog_path(static_cast<char*>(it->data));
    list.push_back(std::string(static_cast<char*>(it->data)));
  }
  g_slist_free_full(files, g_free);
  return list.dump();
}

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  // Adopts the reference run_chooser got on creation. It is dropped on return, so the chooser can
  // still be asked for its file names below.
  std::unique_ptr<GtkFileChooserNative, NativeUnref> owner(GTK_FILE_CHOOSER_NATIVE(native));
  forget_chooser(GTK_FILE_CHOOSER_NATIVE(native));
  auto* chooser = GTK_FILE_CHOOSER(native);
  if (response != GTK_RESPONSE_ACCEPT) return state->answer("null");
  // Saves share answer_chooser with the automation mode, so the recording rules are the same for
  // both.
  if (state->save) {
    std::unique_ptr<char, decltype(&g_free)> file(gtk_file_chooser_get_filename(chooser), g_free);
    return answer_chooser(*state, file.get());
  }
  state->answer(chosen_json(chooser, state->multiple, state->files));
}

// A button's label the page gives, or GTK's own (null) when it gives none.
const char* label_or_default(const std::string& label) { return label.empty() ? nullptr : label.c_str(); }

void run_chooser(GtkWindow* parent, const json& args, GtkFileChooserAction action, bool save, bool multiple,
                 DialogAnswer answer) {
  auto title = text_arg(args, "title", save ? "Zapisz" : "Otwórz");
  // The labels stay in named strings because label_or_default returns pointers into them, which
  // must hold until the chooser is created.
  auto accept = text_arg(args, "okLabel");
  auto cancel = text_arg(args, "cancelLabel");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, label_or_default(accept),
                                                             label_or_default(cancel));
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // GTK itself asks before an existing file is replaced; answer_chooser relies on this when it
  // records the chosen path without checking whether it exists.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The extensions start empty and add_filters fills them in. The last member is true for the open
  // action alone, so picked folders are not recorded.
  auto* state = new ChooserState{std::move(answer), save, multiple, {}, action == GTK_FILE_CHOOSER_ACTION_OPEN};
  add_filters(chooser, args, state->extensions);
  apply_default_path(chooser, args, save);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), state);
  open_choosers().emplace_back(native, state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));  // the response handler drops our reference
}

// The page's own file inputs: the request is answered once, with the files the user accepted.
struct PageChooserState {
  WebKitFileChooserRequest* request;  // referenced while the chooser is open
};

// Adopts the state, the chooser and the request reference, and releases all three on return,
// whichever way the request is answered.
void on_page_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PageChooserState> state(static_cast<PageChooserState*>(data));
  std::unique_ptr<GtkFileChooserNative, NativeUnref> owner(GTK_FILE_CHOOSER_NATIVE(native));
  std::unique_ptr<WebKitFileChooserRequest, NativeUnref> request(state->request);
  std::vector<std::string> names;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* it = files; it; it = it->next) names.emplace_back(static_cast<char*>(it->data));
    g_slist_free_full(files, g_free);
  }
  // Covers both a cancelled chooser and an accepted one that yields no file names.
  if (names.empty()) return webkit_file_chooser_request_cancel(request.get());
  // Holds pointers into `names`, which must stay unchanged until the request has been answered;
  // WebKit expects the array to end with a null.
  std::vector<const char*> list;
  for (const auto& n : names) {
    record_open_dialog_path(n);
    list.push_back(n.c_str());
  }
  list.push_back(nullptr);
  webkit_file_chooser_request_select_files(request.get(), list.data());
}

}  // namespace

// The one button and closing the window both lead to the answer null.
void show_message_dialog(GtkWindow* parent, const json& args, DialogAnswer answer) {
  GtkWidget* dialog = new_message_dialog(parent, args, message_type(args));
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_ACCEPT);
  present(dialog, std::make_unique<DialogState>(DialogState{std::move(answer), false}));
}

// Without `kind` the dialog gets the question icon. With one, message_type decides, so an unknown
// kind shows as information.
void show_question_dialog(GtkWindow* parent, const json& args, bool ask, DialogAnswer answer) {
  GtkWidget* dialog =
      new_message_dialog(parent, args, args.is_object() && args.contains("kind") ? message_type(args) : GTK_MESSAGE_QUESTION);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "cancelLabel", ask ? "Nie" : "Anuluj").c_str(),
                        GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", ask ? "Tak" : "OK").c_str(),
                        GTK_RESPONSE_ACCEPT);
  // Makes Enter press the accepting button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  present(dialog, std::make_unique<DialogState>(DialogState{std::move(answer), true}));
}

void show_open_dialog(GtkWindow* parent, const json& args, DialogAnswer answer) {
  bool directory = bool_arg(args, "directory");
  // `multiple` applies to folders as well as to files.
  run_chooser(parent, args, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, false,
              bool_arg(args, "multiple"), std::move(answer));
}

void show_save_dialog(GtkWindow* parent, const json& args, DialogAnswer answer) {
  run_chooser(parent, args, GTK_FILE_CHOOSER_ACTION_SAVE, true, false, std::move(answer));
}

bool respond_to_latest_chooser(bool accept, const std::optional<std::string>& path) {
  auto& choosers = open_choosers();
  if (choosers.empty()) return false;
  // Copies the pair rather than referring to it, since pop_back() would leave a reference
  // dangling.
  auto [native, raw] = choosers.back();
  choosers.pop_back();
  std::unique_ptr<ChooserState> state(raw);
  std::unique_ptr<GtkFileChooserNative, NativeUnref> owner(native);
  // This function now owns the state, so the handler must not run as well: it would free the same
  // state and answer again.
  g_signal_handlers_disconnect_by_data(native, raw);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  // Accepting without a path, or with an empty one, counts as cancelling.
  answer_chooser(*state, accept && path && !path->empty() ? path->c_str() : nullptr);
  return true;
}

// With a path, a chooser is tried first even if a message dialog is open; if there is no chooser,
// the path is ignored and the message dialog is answered.
bool respond_to_latest_dialog(bool accept, const std::optional<std::string>& path) {
  if ((path || open_dialogs().empty()) && respond_to_latest_chooser(accept, path)) return true;
  auto& list = open_dialogs();
  if (list.empty()) return false;
  // The signal runs on_message_response before this call returns, so the answer has been given and
  // the dialog unlisted by then.
  gtk_dialog_response(GTK_DIALOG(list.back()), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT);
  return true;
}

std::optional<DialogLabels> latest_dialog_labels() {
  const auto text = [](const char* t) { return std::string(t ? t : ""); };
  if (auto& list = open_dialogs(); !list.empty()) {
    DialogLabels labels{"message", text(gtk_window_get_title(GTK_WINDOW(list.back()))), {}, {}};
    // Refusing before accepting fixes the order of the labels. A message dialog has no button for
    // REJECT, so the lookup gives null and adds nothing.
    for (gint response : {GTK_RESPONSE_REJECT, GTK_RESPONSE_ACCEPT})
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(list.back()), response))
        if (const gchar* label = gtk_button_get_label(GTK_BUTTON(button))) labels.buttons.emplace_back(label);
    return labels;
  }
  auto& choosers = open_choosers();
  if (choosers.empty()) return std::nullopt;
  GtkFileChooserNative* native = choosers.back().first;
  DialogLabels labels{"chooser", text(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(native))),
                      {text(gtk_file_chooser_native_get_cancel_label(native)),
                       text(gtk_file_chooser_native_get_accept_label(native))},
                      {}};
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(native));
  for (GSList* it = filters; it; it = it->next)
    labels.filters.push_back(text(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data))));
  // Frees just the list's nodes; the filters still belong to the chooser.
  g_slist_free(filters);
  return labels;
}

void run_page_file_chooser(GtkWindow* parent, WebKitFileChooserRequest* request, bool english) {
  const auto said = [english](const Text& t) { return std::string(english ? t.en : t.pl); };
  const std::string title = said(shell_texts::kPageChooserTitle);
  const std::string accept = said(shell_texts::kPageChooserAccept);
  const std::string cancel = said(shell_texts::kPageChooserCancel);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                             accept.c_str(), cancel.c_str());
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Null when the page's input accepts any kind of file; the chooser then has no filter.
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    g_object_ref(filter);  // the request keeps its own
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Keeps the request alive after this function returns, until on_page_chooser_response has
  // answered it.
  g_object_ref(request);
  g_signal_connect(native, "response", G_CALLBACK(on_page_chooser_response), new PageChooserState{request});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));  // the response handler drops our references
}

}  // namespace velmora::shell
