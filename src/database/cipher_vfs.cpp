// Placeholder until the page codec lands: the default VFS (no encryption).
#include "database/cipher_vfs.h"

namespace velmora::cipher {
const char* vfs_name(Profile) { return "unix"; }
void wipe_key_cache() {}
}  // namespace velmora::cipher
