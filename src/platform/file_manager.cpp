/*
 * Shows a file by trying two routes in turn. A blocking D-Bus call asks a running file manager to
 * select the file; every failure there is just a false, which sends the caller on to start
 * xdg-open on the parent folder. An error can therefore come only from that second route, and it
 * tells that the program could not be started, not how it ended.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace velmora::platform {
namespace {

struct GObjectUnref {
  void operator()(void* p) const { if (p) g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { if (e) g_error_free(e); }
};

bool show_over_dbus(const std::filesystem::path& file) {
  // GLib might otherwise try to launch a bus of its own.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!bus) return false;
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr), g_free);
  if (!uri) return false;
  const char* uris[] = {uri.get(), nullptr};
  raw = nullptr;
  // The call waits up to 3000 ms and does not let the bus start a file manager. It takes over the
  // floating argument variant, so only the reply needs releasing.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &raw);
  error.reset(raw);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

Result<void> open_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string arg = folder.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so errno is not read.
  if (rc != 0) return fail(std::strerror(rc));
  // Reap it in the background so it leaves no zombie; nobody waits for the window.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace

Result<void> show_in_file_manager(const std::filesystem::path& file) {
  if (show_over_dbus(file)) return {};
  return open_folder(file.parent_path());
}

}  // namespace velmora::platform
