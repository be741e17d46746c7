// Only the exact paths the save dialog returned may be written on the page's behalf.
#include <gtest/gtest.h>

#include "platform/shell_save_paths.h"

namespace velmora::shell {
namespace {

// Recorded paths outlive the call that stores them and nothing here clears them, so this path must
// be one no other test records.
TEST(SaveDialogPaths, NothingIsAllowedUntilTheDialogReturnedIt) {
  EXPECT_FALSE(is_save_dialog_path("/tmp/velmora-never-chosen.txt"));
  EXPECT_FALSE(is_save_dialog_path(""));
}

TEST(SaveDialogPaths, OnlyTheExactReturnedPathIsAllowed) {
  record_save_dialog_path("/home/anna/Dokumenty/kontakty.csv");
  EXPECT_TRUE(is_save_dialog_path("/home/anna/Dokumenty/kontakty.csv"));
  // The match is on the text itself: spellings that would resolve to the same file, a different
  // case, the parent folder and a path below the file are all refused.
  for (const char* other : {"/home/anna/Dokumenty/kontakty.csv ", "/home/anna/Dokumenty/./kontakty.csv",
                            "/home/anna/link/../Dokumenty/kontakty.csv", "/home/anna/Dokumenty//kontakty.csv",
                            "home/anna/Dokumenty/kontakty.csv", "/home/anna/Dokumenty/Kontakty.csv",
                            "/home/anna/Dokumenty", "/home/anna/Dokumenty/kontakty.csv/x"})
    EXPECT_FALSE(is_save_dialog_path(other)) << other;
}

// An empty or relative path is dropped at recording, so a later lookup finds nothing.
TEST(SaveDialogPaths, RelativeOrEmptyPathsAreNeverRecorded) {
  record_save_dialog_path("relative.txt");
  record_save_dialog_path("");
  EXPECT_FALSE(is_save_dialog_path("relative.txt"));
  EXPECT_FALSE(is_save_dialog_path(""));
}

}  // namespace
}  // namespace velmora::shell
