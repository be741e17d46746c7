#pragma once
// The native dialogs the page asks for: message, ask, confirm, open and save. Each is shown without
// blocking the main loop and answers once, on the main thread, with the JSON text of its result.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::shell {

using DialogAnswer = std::function<void(Result<std::string>)>;

// Texts the caller names none of are the shell's own, in Polish: the titles "Zapisz" and "Otwórz", a
// filter's name "Pliki", the buttons "Tak"/"Nie" (ask) and "OK"/"Anuluj" (confirm); a file chooser's
// buttons are then GTK's.
// {message, title?, kind?: "info"|"warning"|"error", okLabel?} -> null once closed.
void show_message_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);
// {message, title?, kind?, okLabel?, cancelLabel?} -> true or false. `ask` has Yes/No, confirm Ok/Cancel.
void show_question_dialog(GtkWindow* parent, const nlohmann::json& args, bool ask, DialogAnswer answer);
// {title?, okLabel?, cancelLabel?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
// -> null, a path, or a list.
void show_open_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);
// {title?, okLabel?, cancelLabel?, defaultPath?, filters?} -> null or the chosen path; the path is
// recorded for the file-writing command (see platform/shell_save_paths.h).
void show_save_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);

// A file input of the page: the native chooser, titled in the page's language (`english` or Polish), its
// picks recorded as picked to open (see platform/shell_save_paths.h), then handed to the page; cancelled
// when the user picks nothing.
void run_page_file_chooser(GtkWindow* parent, WebKitFileChooserRequest* request, bool english);

// Answers the most recently opened message or question dialog as if the user had pressed its
// accepting (true) or refusing (false) button; with `path`, or when no such dialog is open, the most
// recently opened file chooser instead, as if the user had chosen `path` (accepting with a path) or
// cancelled. False when nothing is open. For the automation mode.
bool respond_to_latest_dialog(bool accept, const std::optional<std::string>& path = std::nullopt);

// What a dialog shows besides its message: `kind` "message" (message and question dialogs) or
// "chooser"; its window's title; its buttons' labels, the refusing one first (a message dialog has only
// its accepting one; a chooser's label is empty where GTK's own stands); a chooser's filters' names.
struct DialogLabels {
  std::string kind;
  std::string title;
  std::vector<std::string> buttons;
  std::vector<std::string> filters;
};
// Those of the dialog `respond_to_latest_dialog` would answer without a path; nothing when none is
// open. For the automation mode.
std::optional<DialogLabels> latest_dialog_labels();

}  // namespace velmora::shell
