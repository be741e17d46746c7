#pragma once
// Small helpers shared by the MIME tests: fixture files and a private temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing_mime {

inline const std::filesystem::path kCpythonData = "/usr/lib/python3.11/test/test_email/data";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(VELMORA_FIXTURES) / "mime" / name);
}

inline std::string cpython(const std::string& name) { return read_file(kCpythonData / name); }

// A fresh folder under the system's temporary directory, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-mime-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A MIME message made of the given header lines and body, with CR LF line ends.
inline std::string message(std::initializer_list<std::string> headers, const std::string& body) {
  std::string out = "From: a@example.com\r\nSubject: t\r\nMIME-Version: 1.0\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace velmora::testing_mime
