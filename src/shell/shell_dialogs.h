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

// {message, title?, kind?: "info"|"warning"|"error", okLabel?} -> null once closed.
void show_message_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);
// {message, title?, kind?, okLabel?, cancelLabel?} -> true or false. `ask` has Yes/No, confirm Ok/Cancel.
void show_question_dialog(GtkWindow* parent, const nlohmann::json& args, bool ask, DialogAnswer answer);
// {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]} -> null, a path, or a list.
void show_open_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);
// {title?, defaultPath?, filters?} -> null or the chosen path; the path is recorded for the file-writing
// command (see platform/shell_save_paths.h).
void show_save_dialog(GtkWindow* parent, const nlohmann::json& args, DialogAnswer answer);

// A file input of the page: the native chooser, its picks recorded as picked to open (see
// platform/shell_save_paths.h), then handed to the page; cancelled when the user picks nothing.
void run_page_file_chooser(GtkWindow* parent, WebKitFileChooserRequest* request);

// Answers the most recently opened message or question dialog as if the user had pressed its
// accepting (true) or refusing (false) button; with `path`, or when no such dialog is open, the most
// recently opened file chooser instead, as if the user had chosen `path` (accepting with a path) or
// cancelled. False when nothing is open. For the automation mode.
bool respond_to_latest_dialog(bool accept, const std::optional<std::string>& path = std::nullopt);

// The labels of the buttons of the most recently opened message or question dialog, refusing one first
// (a message dialog has only its accepting one); nothing when none is open. For the automation mode.
std::optional<std::vector<std::string>> latest_dialog_buttons();

}  // namespace velmora::shell
