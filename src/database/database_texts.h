#pragma once
// The texts of the store (see common/text.h).
#include "common/text.h"

namespace velmora::database_texts {

// Opening a user's store.
inline constexpr Text kGetDataFolder{"Błąd pobierania katalogu danych: {}", "Error getting the data folder: {1+}"};

// Phrases of the store that the mail logic words its own failures with.
inline constexpr Text kSaveAttachment{"Błąd zapisywania załącznika: {}", "Error saving the attachment: {1+}"};
inline constexpr Text kDeleteMails{"Błąd usuwania maili: {}", "Error deleting the mails: {1+}"};
inline constexpr Text kMarkRead{"Błąd oznaczania maila jako przeczytany: {}", "Error marking the mail as read: {1+}"};
inline constexpr Text kMarkUnread{"Błąd oznaczania maila jako nieprzeczytany: {}",
                                  "Error marking the mail as unread: {1+}"};
inline constexpr Text kCountMails{"Błąd pobierania liczby maili: {}", "Error counting the mails: {1+}"};

}  // namespace velmora::database_texts
