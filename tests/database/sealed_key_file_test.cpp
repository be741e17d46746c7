// A key file in our sealed form that cannot be opened is an error, never a plain key.
#include <gtest/gtest.h>

#include <fstream>

#include "database/support/temp_store.h"

namespace velmora::testing {
namespace {

TEST(SealedKeyFile, ThatDoesNotOpenFailsTheReadAndKeepsTheFiles) {
  TempStore store("sealed-user");
  ASSERT_TRUE(store.ok()) << store.open_error();
  store.close();
  // The sealed form's magic, then bytes no wrapping key opens.
  std::string sealed = std::string("VLMSEAL\x01", 8) + std::string(60, '\x5a');
  { std::ofstream(store.key_path(), std::ios::binary | std::ios::trunc) << sealed; }
  auto db = store.open_again();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Błąd odczytu klucza szyfrowania: ")) << db.error();
  std::ifstream in(store.key_path(), std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, sealed);  // never replaced by a new key
}

}  // namespace
}  // namespace velmora::testing
