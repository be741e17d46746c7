/*
 * Passes a message to a Python script by way of a temporary file and turns the JSON it prints into
 * the result. A script that fails or prints something else gives a failed Result carrying its
 * output.
 */
#include "peers/mail_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::peers {

Result<nlohmann::json> read_as_recipient(std::string_view message) {
  std::string path = (std::filesystem::temp_directory_path() / "velmora-mail-XXXXXX").string();
  // mkstemp fills in the X's inside `path` itself, so the name used from here on is the real one.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return fail("cannot make a temporary file");
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
  }
  // From the source tree's root, not __FILE__: a compiler cache may make __FILE__ relative to the build.
  const std::string script = (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "mail_reader.py").string();
  const std::string command = "/usr/bin/python3 '" + script + "' '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    std::filesystem::remove(path);
    return fail("cannot run " + script);
  }
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // This is the raw wait status, so an exit code of 1 shows as 256 and death by a signal is
  // nonzero too.
  const int status = ::pclose(pipe);
  std::filesystem::remove(path);
  if (status != 0) return fail("mail_reader.py failed: " + output);
  auto parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return fail("mail_reader.py gave no JSON: " + output);
  return parsed;
}

}  // namespace velmora::peers
