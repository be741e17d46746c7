/*
 * Holds the messages the store reports when one of its operations fails, each as a Polish text
 * followed by its English counterpart. Nothing runs here: a caller takes phrase() of a constant
 * and joins it with the cause, as encrypted_files.cpp does through rows::with. The Polish side
 * marks its slots with bare {} and the English side numbers them, so both must expect the same
 * values in the same order. The constants are inline so that several source files can include the
 * header, and constexpr so that phrase tables can be built from them at compile time.
 */
#pragma once
// The texts of the store (see common/text.h). The mail logic words some failures of its own with them too.
#include "common/text.h"

namespace velmora::database_texts {

// Opening a user's store: its folder, its key, its connection.
inline constexpr Text kNoUser{"Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.",
                              "No user_id - there is no default database any more. Choose a database from the list "
                              "of available ones."};
// Finding the data folder and creating it have separate texts, so a message tells which of the two
// steps stopped the opening.
inline constexpr Text kGetDataFolder{"Błąd pobierania katalogu danych: {}", "Error getting the data folder: {1+}"};
inline constexpr Text kCreateDataFolder{"Błąd tworzenia katalogu danych: {}", "Error creating the data folder: {1+}"};
inline constexpr Text kReadKey{"Błąd odczytu klucza szyfrowania: {}", "Error reading the encryption key: {1+}"};
inline constexpr Text kWriteKey{"Błąd zapisu klucza szyfrowania: {}", "Error writing the encryption key: {1+}"};
inline constexpr Text kSetKey{"Błąd ustawiania klucza szyfrowania: {}", "Error setting the encryption key: {1+}"};
// This text and the two below have no slot and start in lower case: they are worded as causes, to
// stand behind the colon of a phrase such as kReadKey.
inline constexpr Text kKeySealed{"nie można odpieczętować klucza (Secret Service niedostępny lub zablokowany)",
                                 "cannot unseal the key (Secret Service unavailable or locked)"};
inline constexpr Text kKeyNotUtf8{"nieprawidłowy UTF-8 w pliku klucza", "invalid UTF-8 in key file"};
// A key file with only white space counts as empty too. It has to be reported and not answered
// with a new key, because a store encrypted under the old key would not open with another one.
inline constexpr Text kKeyEmpty{"pusty plik klucza", "empty key file"};
inline constexpr Text kOpenDatabase{"Błąd otwierania bazy danych: {}", "Error opening the database: {1+}"};
// SQLite records WAL mode in the database file itself, so this step can need write access even on
// a store that already exists.
inline constexpr Text kSetWalMode{"Błąd ustawiania WAL mode: {}", "Error setting WAL mode: {1+}"};
// SQLite enforces foreign keys per connection and not per file, which is why this failure belongs
// to opening a connection and not to creating the schema.
inline constexpr Text kEnableForeignKeys{"Błąd włączania kluczy obcych: {}", "Error enabling foreign keys: {1+}"};

// The schema, each step naming its table or index.
inline constexpr Text kCreateTable{"Błąd tworzenia tabeli {}: {}", "Error creating table {1}: {2+}"};
// Two values, in a fixed order: first the name of the index, then the cause. Passed the other way
// round they would still fill both slots, but the cause would stand where the name belongs.
inline constexpr Text kCreateIndex{"Błąd tworzenia indeksu {}: {}", "Error creating index {1}: {2+}"};

// Mails and their index.
inline constexpr Text kSaveMail{"Błąd zapisywania maila: {}", "Error saving the mail: {1+}"};
// For a row that the query did deliver but that could not be turned into a mail record. Failures
// before that point are worded by kPrepareQuery and kRunQuery.
inline constexpr Text kParseMail{"Błąd parsowania maila: {}", "Error reading a mail: {1+}"};
inline constexpr Text kPrepareQuery{"Błąd przygotowania zapytania: {}", "Error preparing the query: {1+}"};
inline constexpr Text kRunQuery{"Błąd wykonania zapytania: {}", "Error running the query: {1+}"};
inline constexpr Text kPrepareFtsQuery{"Błąd przygotowania zapytania FTS: {}", "Error preparing the FTS query: {1+}"};
// FTS5 parses a bound MATCH expression when the statement is stepped, not when it is prepared, so
// malformed search syntax shows up at the run stage.
inline constexpr Text kRunFtsQuery{"Błąd wykonania zapytania FTS: {}", "Error running the FTS query: {1+}"};
// The slot takes the rejected key itself and not a cause, so its English form is {1} without the
// plus sign that the cause slots carry.
inline constexpr Text kInvalidListKey{"nieprawidłowy klucz miejsca na liście: {}", "invalid list place key: {1}"};
inline constexpr Text kUnindex{"Błąd usuwania z indeksu FTS5: {}", "Error removing from the FTS5 index: {1+}"};
inline constexpr Text kUpdateIndex{"Błąd aktualizacji indeksu FTS5: {}", "Error updating the FTS5 index: {1+}"};
inline constexpr Text kDeleteMail{"Błąd usuwania maila: {}", "Error deleting the mail: {1+}"};
// Differs from kDeleteMail by a single letter in Polish (maili, maila), so check the constant's
// name when choosing between the bulk and the single deletion.
inline constexpr Text kDeleteMails{"Błąd usuwania maili: {}", "Error deleting the mails: {1+}"};
inline constexpr Text kCountMails{"Błąd pobierania liczby maili: {}", "Error counting the mails: {1+}"};
// Column names such as mailbox_type, ai_sensitive and sender_type stay untranslated in both
// languages, so a message can be matched to the schema.
inline constexpr Text kUpdateMailboxType{"Błąd aktualizacji mailbox_type: {}", "Error updating mailbox_type: {1+}"};
inline constexpr Text kUpdateMailId{"Błąd aktualizacji id maila: {}", "Error updating the mail's id: {1+}"};
inline constexpr Text kMarkRead{"Błąd oznaczania maila jako przeczytany: {}", "Error marking the mail as read: {1+}"};
inline constexpr Text kMarkUnread{"Błąd oznaczania maila jako nieprzeczytany: {}",
                                  "Error marking the mail as unread: {1+}"};
inline constexpr Text kUpdateAiSensitive{"Błąd aktualizacji ai_sensitive: {}", "Error updating ai_sensitive: {1+}"};
inline constexpr Text kUpdateSenderType{"Błąd aktualizacji sender_type: {}", "Error updating sender_type: {1+}"};

// Attachment rows.
inline constexpr Text kSaveAttachment{"Błąd zapisywania załącznika: {}", "Error saving the attachment: {1+}"};
// Attachments have prepare and run texts of their own, apart from the general kPrepareQuery and
// kRunQuery, so the message names the list that failed.
inline constexpr Text kPrepareAttachments{"Błąd przygotowania zapytania załączników: {}",
                                          "Error preparing the attachments query: {1+}"};
inline constexpr Text kRunAttachments{"Błąd wykonania zapytania załączników: {}",
                                      "Error running the attachments query: {1+}"};
inline constexpr Text kParseAttachment{"Błąd parsowania załącznika: {}", "Error reading an attachment: {1+}"};
inline constexpr Text kDeleteAttachments{"Błąd usuwania załączników: {}", "Error deleting the attachments: {1+}"};

// Accounts and their mailboxes.
inline constexpr Text kSaveAccount{"Błąd zapisywania konta: {}", "Error saving the account: {1+}"};
inline constexpr Text kPrepareAccounts{"Błąd przygotowania zapytania kont: {}",
                                       "Error preparing the accounts query: {1+}"};
inline constexpr Text kRunAccounts{"Błąd wykonania zapytania kont: {}", "Error running the accounts query: {1+}"};
inline constexpr Text kParseAccount{"Błąd parsowania konta: {}", "Error reading an account: {1+}"};
inline constexpr Text kDeleteAccount{"Błąd usuwania konta: {}", "Error deleting the account: {1+}"};
inline constexpr Text kSaveMailbox{"Błąd zapisywania skrzynki: {}", "Error saving the mailbox: {1+}"};
inline constexpr Text kPrepareMailboxes{"Błąd przygotowania zapytania skrzynek: {}",
                                        "Error preparing the mailboxes query: {1+}"};
inline constexpr Text kRunMailboxes{"Błąd wykonania zapytania skrzynek: {}", "Error running the mailboxes query: {1+}"};
// The list for one account has its own prepare and run texts, but kParseMailbox is the only text
// for an unreadable mailbox row, whichever list it came from.
inline constexpr Text kPrepareAccountMailboxes{"Błąd przygotowania zapytania skrzynek dla konta: {}",
                                               "Error preparing the account's mailboxes query: {1+}"};
inline constexpr Text kRunAccountMailboxes{"Błąd wykonania zapytania skrzynek dla konta: {}",
                                           "Error running the account's mailboxes query: {1+}"};
inline constexpr Text kParseMailbox{"Błąd parsowania skrzynki: {}", "Error reading a mailbox: {1+}"};
inline constexpr Text kDeleteMailbox{"Błąd usuwania skrzynki: {}", "Error deleting the mailbox: {1+}"};

// Contacts and settings.
inline constexpr Text kSaveContact{"Błąd zapisywania kontaktu: {}", "Error saving the contact: {1+}"};
inline constexpr Text kPrepareContacts{"Błąd przygotowania zapytania kontaktów: {}",
                                       "Error preparing the contacts query: {1+}"};
inline constexpr Text kRunContacts{"Błąd wykonania zapytania kontaktów: {}", "Error running the contacts query: {1+}"};
inline constexpr Text kParseContact{"Błąd parsowania kontaktu: {}", "Error reading a contact: {1+}"};
inline constexpr Text kDeleteContact{"Błąd usuwania kontaktu: {}", "Error deleting the contact: {1+}"};
inline constexpr Text kSaveConfig{"Błąd zapisywania konfiguracji: {}", "Error saving the setting: {1+}"};
// The English wording says setting where the Polish text and the constant's name say
// configuration; both mean the same records.
inline constexpr Text kPrepareConfig{"Błąd przygotowania zapytania konfiguracji: {}",
                                     "Error preparing the settings query: {1+}"};
inline constexpr Text kRunConfig{"Błąd wykonania zapytania konfiguracji: {}", "Error running the settings query: {1+}"};
inline constexpr Text kParseConfig{"Błąd parsowania konfiguracji: {}", "Error reading a setting: {1+}"};
inline constexpr Text kDeleteConfig{"Błąd usuwania konfiguracji: {}", "Error deleting the setting: {1+}"};

// Agents and their prompts.
inline constexpr Text kSaveAgent{"Błąd zapisywania agenta: {}", "Error saving the agent: {1+}"};
inline constexpr Text kPrepareAgents{"Błąd przygotowania zapytania agentów: {}", "Error preparing the agents query: {1+}"};
inline constexpr Text kRunAgents{"Błąd wykonania zapytania agentów: {}", "Error running the agents query: {1+}"};
inline constexpr Text kParseAgent{"Błąd parsowania agenta: {}", "Error reading an agent: {1+}"};
inline constexpr Text kDeleteAgent{"Błąd usuwania agenta: {}", "Error deleting the agent: {1+}"};
inline constexpr Text kSaveAgentPrompt{"Błąd zapisywania promptu agenta: {}", "Error saving the agent's prompt: {1+}"};
inline constexpr Text kPrepareAgentPrompts{"Błąd przygotowania zapytania promptów agenta: {}",
                                           "Error preparing the agent prompts query: {1+}"};
inline constexpr Text kRunAgentPrompts{"Błąd wykonania zapytania promptów agenta: {}",
                                       "Error running the agent prompts query: {1+}"};
inline constexpr Text kParseAgentPrompt{"Błąd parsowania promptu agenta: {}", "Error reading an agent prompt: {1+}"};
inline constexpr Text kDeleteAgentPrompt{"Błąd usuwania promptu agenta: {}", "Error deleting the agent's prompt: {1+}"};
// For removing all prompts of one agent, while kDeleteAgentPrompt is for a single prompt. In
// Polish only the ending differs (promptów, promptu).
inline constexpr Text kDeleteAgentPrompts{"Błąd usuwania promptów agenta: {}",
                                          "Error deleting the agent's prompts: {1+}"};

// Stored files.
inline constexpr Text kSaveEncryptedFile{"Błąd zapisu zaszyfrowanego pliku: {}",
                                         "Error saving the encrypted file: {1+}"};
// This text and the next two go into one rows::ListPhrases in get_encrypted_files, in the order
// prepare, run, parse. That table is constexpr, so these must remain compile-time constants.
inline constexpr Text kPrepareEncryptedFiles{"Błąd przygotowania zapytania encrypted_files: {}",
                                             "Error preparing the encrypted_files query: {1+}"};
inline constexpr Text kRunEncryptedFiles{"Błąd wykonania zapytania encrypted_files: {}",
                                         "Error running the encrypted_files query: {1+}"};
// Covers a bad row in the listing only. When a single file is fetched with its bytes, a bad row is
// reported under kReadEncryptedFile.
inline constexpr Text kParseEncryptedFile{"Błąd parsowania encrypted_file: {}", "Error reading an encrypted_file: {1+}"};
// Wraps whatever goes wrong while one file is fetched, an unknown id included: the cause is then
// "Query returned no rows", placed after the colon.
inline constexpr Text kReadEncryptedFile{"Błąd odczytu zaszyfrowanego pliku: {}",
                                         "Error reading the encrypted file: {1+}"};
inline constexpr Text kDeleteEncryptedFile{"Błąd usuwania zaszyfrowanego pliku: {}",
                                           "Error deleting the encrypted file: {1+}"};

// The store's statistics and the emptying of a table.
inline constexpr Text kCountContacts{"Błąd pobierania liczby kontaktów: {}", "Error counting the contacts: {1+}"};
inline constexpr Text kCountAgents{"Błąd pobierania liczby agentów: {}", "Error counting the agents: {1+}"};
inline constexpr Text kDatabaseSize{"Błąd pobierania rozmiaru bazy: {}", "Error getting the database size: {1+}"};
// Takes only the table's name, since there is no underlying database error to quote. kClearTable
// takes the name and then the cause.
inline constexpr Text kNoSuchTable{"Tabela {} nie istnieje", "Table {1} does not exist"};
inline constexpr Text kClearTable{"Błąd czyszczenia tabeli {}: {}", "Error clearing table {1}: {2+}"};

}  // namespace velmora::database_texts
