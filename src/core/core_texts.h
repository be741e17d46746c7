/*
 * Pairs the Polish wording of core messages with an English one, as constants shared by the code
 * that builds errors and reports. The file code passes the Polish member to fmt::format, which
 * fills its {} from left to right, so a change in their number or order must be matched at the
 * call. The English member numbers the same arguments from 1. A text in lower case can serve as
 * the reason inside a longer one, as kPathIsLink does in kWriteFile.
 */
#pragma once
// The texts of the core's commands (see common/text.h).
#include "common/text.h"

namespace velmora::core_texts {

// Files on disk: stored files downloaded, text files written, images read, attachments shown.
inline constexpr Text kPathNotAbsolute{"ścieżka musi być bezwzględna", "the path must be absolute"};
// Given for a link in any folder on the way as well as for the file itself.
inline constexpr Text kPathThroughLink{"ścieżka prowadzi przez dowiązanie symboliczne",
                                       "the path goes through a symbolic link"};
// Also the answer when the name leads to another file between the first check and the open, seen
// by a changed device or inode number.
inline constexpr Text kNotRegularFile{"to nie jest zwykły plik", "this is not a regular file"};
// The argument is the byte limit shifted right by 20, so 25 * 1024 * 1024 shows as 25. A file of
// exactly that size is still accepted.
inline constexpr Text kFileTooLarge{"plik jest większy niż {} MiB", "the file is larger than {1} MiB"};
// The argument is itself a message, the decoder's error, and is marked {1+}; the plain number in
// kFileTooLarge is {1}.
inline constexpr Text kDecodeFileBase64{"Błąd dekodowania base64 pliku: {}", "Error decoding the file's base64: {1+}"};
// A name of white space alone gets this too, since it is trimmed first.
inline constexpr Text kEmptyFileName{"Nazwa pliku nie może być pusta", "The file name cannot be empty"};
inline constexpr Text kGetTargetFolder{"Błąd pobierania katalogu docelowego: {}",
                                       "Error getting the target folder: {1+}"};
inline constexpr Text kCreateTargetFolder{"Błąd tworzenia katalogu docelowego: {}",
                                          "Error creating the target folder: {1+}"};
// An existing file leads here only after the plain name and 100 prefixed ones were all taken.
inline constexpr Text kWriteFileToDisk{"Błąd zapisu pliku na dysk: {}", "Error writing the file to disk: {1+}"};
inline constexpr Text kWriteFile{"Błąd zapisu pliku '{}': {}", "Error writing file '{1}': {2+}"};
inline constexpr Text kNotChosenInSaveDialog{"ścieżka nie została wybrana w oknie zapisu",
                                             "the path was not chosen in the save dialog"};
inline constexpr Text kPathIsLink{"ścieżka jest dowiązaniem symbolicznym, plik nie został zapisany",
                                  "the path is a symbolic link, the file was not written"};
// The promise that nothing was written holds because the file type is checked before truncation.
inline constexpr Text kPathNotRegularFile{"ścieżka nie wskazuje zwykłego pliku, plik nie został zapisany",
                                          "the path does not lead to a regular file, the file was not written"};
inline constexpr Text kNoParentFolder{"Nie można znaleźć katalogu nadrzędnego", "Cannot find the parent folder"};
inline constexpr Text kOpenFolder{"Błąd otwierania folderu: {}", "Error opening the folder: {1+}"};
// Fills kOpenFolder, also when the path is the attachments folder itself or cannot be resolved.
inline constexpr Text kNotInAttachmentsFolder{"plik nie leży w katalogu załączników",
                                              "the file is not in the attachments folder"};
inline constexpr Text kFileMissing{"Plik nie istnieje: {}", "The file does not exist: {1}"};
// Shows the extension in lower case: "photo.TIFF" gives "tiff", while a name without a dot, or
// with only a leading one, gives an empty text.
inline constexpr Text kUnsupportedImageFormat{"Nieobsługiwany format obrazu: {}", "Unsupported image format: {1}"};
inline constexpr Text kReadFile{"Błąd wczytywania pliku: {}", "Error reading the file: {1+}"};
inline constexpr Text kNotChosenInOpenDialog{"plik nie został wybrany w oknie wyboru pliku",
                                             "the file was not chosen in the file dialog"};
// Decided from the leading bytes, after the extension has already been accepted.
inline constexpr Text kNotAnImage{"zawartość pliku nie jest obrazem", "the file's content is not an image"};

// The read test's report, line by line.
inline constexpr Text kReadTestRead{"✅ {} - OK ({} bajtów)", "✅ {1} - OK ({2} bytes)"};
inline constexpr Text kReadTestFailed{"❌ {} - BŁĄD: {}", "❌ {1} - ERROR: {2+}"};
inline constexpr Text kReadTestWorkingFolder{"📁 Katalog roboczy: \"{}\"", "📁 Working directory: \"{1}\""};
// The size is 0 for anything but a regular file, such as a directory.
inline constexpr Text kReadTestExists{"📄 {} - istnieje ({} bajtów)", "📄 {1} - exists ({2} bytes)"};

// The mail configuration of the current user.
inline constexpr Text kInvalidImapPort{"Nieprawidłowy port IMAP konta {}: {}", "Invalid IMAP port of account {1}: {2}"};
inline constexpr Text kInvalidSmtpPort{"Nieprawidłowy port SMTP konta {}: {}", "Invalid SMTP port of account {1}: {2}"};
inline constexpr Text kInitDatabase{"Błąd inicjalizacji bazy danych: {}", "Database initialization error: {1+}"};
inline constexpr Text kGetAccounts{"Błąd pobierania kont: {}", "Error fetching the accounts: {1+}"};
inline constexpr Text kGetMailboxes{"Błąd pobierania skrzynek: {}", "Error fetching the mailboxes: {1+}"};

// The user databases.
inline constexpr Text kSharedDatabaseName{"Nie można dodać konta {}: baza danych {} należy już do konta {} (oba adresy dają tę samą nazwę bazy)",
                                          "Cannot add account {1}: database {2} already belongs to account {3} (both addresses give the same database name)"};
inline constexpr Text kDeleteDatabaseFile{"Błąd usuwania pliku bazy danych: {}",
                                          "Error deleting the database file: {1+}"};
inline constexpr Text kDatabaseInUse{"baza danych jest otwarta przez inne połączenie",
                                     "the database is open in another connection"};
inline constexpr Text kDeleteKey{"Błąd usuwania klucza szyfrowania: {}", "Error deleting the encryption key: {1+}"};
inline constexpr Text kNoUserForAccount{"Brak user_id i pusty email konta - nie można utworzyć bazy danych",
                                        "No user_id and an empty account email - the database cannot be created"};
inline constexpr Text kDatabaseCleared{"Baza danych wyczyszczona:", "Database cleared:"};
// Both languages look alike, but the placeholders still differ in form, so neither can be copied
// over the other.
inline constexpr Text kClearedTableFailed{"❌ {}: {}", "❌ {1}: {2+}"};

}  // namespace velmora::core_texts
