#pragma once
// The texts of the mail logic (see common/text.h).
#include "common/text.h"

namespace velmora::mail_texts {

// The account, its configuration and its folders.
inline constexpr Text kLoadConfig{"Błąd ładowania konfiguracji z bazy danych: {}",
                                  "Error loading the configuration from the database: {1+}"};
inline constexpr Text kAccountNotFoundFor{"Konto nie znalezione: {}", "Account not found: {1}"};
inline constexpr Text kAccountNotFound{"Konto {} nie znalezione", "Account {1} not found"};
inline constexpr Text kMailboxNotFound{"Skrzynka {} nie znaleziona", "Mailbox {1} not found"};
inline constexpr Text kNoMailboxOfType{"Skrzynka o typie {} nie znaleziona", "Mailbox of type {1} not found"};
inline constexpr Text kNoMailboxForType{"Nie znaleziono skrzynki dla typu {}", "No mailbox found for type {1}"};
inline constexpr Text kSelectQuotedMailbox{"Błąd wyboru skrzynki '{}': {}", "Error selecting mailbox '{1}': {2+}"};
inline constexpr Text kImapConnection{"Błąd połączenia IMAP: {}", "IMAP connection error: {1+}"};
inline constexpr Text kNoImapServer{"Konto {} nie ma serwera IMAP (serwer: {}). Do pobierania skrzynek potrzebny jest serwer IMAP, nie SMTP!",
                                    "Account {1} has no IMAP server (server: {2}). Fetching mailboxes needs an IMAP server, not SMTP!"};
inline constexpr Text kFetchAccountMailboxes{"Błąd pobierania skrzynek dla konta {}: {}",
                                             "Error fetching the mailboxes of account {1}: {2+}"};
inline constexpr Text kUpdateMailbox{"Błąd aktualizacji skrzynki {} dla konta {}: {}",
                                     "Error updating mailbox {1} of account {2}: {3+}"};
inline constexpr Text kMailboxesUpdated{"Pomyślnie zaktualizowano {} skrzynek",
                                        "Successfully updated {1|mailbox|mailboxes}"};
inline constexpr Text kMailboxesUpdatedWithErrors{"Zaktualizowano {} skrzynek. Błędy: {}. Szczegóły: {}",
                                                  "Updated {1|mailbox|mailboxes}. Errors: {2}. Details: {3;}"};
inline constexpr Text kNoAccountWithId{"Nie znaleziono konta o ID: {}", "No account found with ID: {1}"};
inline constexpr Text kAccountDisabled{"Konto {} jest nieaktywne", "Account {1} is disabled"};
inline constexpr Text kSyncMailboxes{"Błąd synchronizacji skrzynek dla konta {}: {}. Upewnij się, że konfiguracja IMAP jest poprawna (np. serwer imap.example.com, port 993 i poprawne hasło aplikacji).",
                                     "Error synchronizing the mailboxes of account {1}: {2+}. Make sure the IMAP configuration is correct (e.g. server imap.example.com, port 993 and a correct app password)."};
inline constexpr Text kImapCheckFailed{"❌ Błąd połączenia IMAP: {}", "❌ IMAP connection error: {1+}"};

// Classification runs and their progress.
inline constexpr Text kGetMails{"Błąd pobierania maili: {}", "Error fetching the mails: {1+}"};
inline constexpr Text kGetMail{"Błąd pobierania maila: {}", "Error fetching the mail: {1+}"};
inline constexpr Text kNoOpenAIKeySettings{"Brak klucza API OpenAI. Ustaw go w Settings.",
                                           "No OpenAI API key. Set it in Settings."};
inline constexpr Text kSensitiveSkipped{"Pominięto klasyfikację AI: wykryto dane uwierzytelniające.",
                                        "AI classification skipped: credentials detected."};
inline constexpr Text kClassified{"Pomyślnie sklasyfikowano {} maili", "Successfully classified {1|mail|mails}"};
inline constexpr Text kClassifiedWithErrors{"Sklasyfikowano {} maili. Błędy: {}",
                                            "Classified {1|mail|mails}. Errors: {2}"};
inline constexpr Text kNothingToClassify{"Brak maili do sklasyfikowania", "No mails to classify"};
inline constexpr Text kPhasePreparing{"Przygotowanie...", "Preparing..."};
inline constexpr Text kPhaseSkippingSensitive{"Pomijam maile wrażliwe...", "Skipping sensitive mails..."};
inline constexpr Text kPhaseClassifying{"Klasyfikuję...", "Classifying..."};
inline constexpr Text kPhaseFinished{"Zakończono", "Finished"};
inline constexpr Text kAIClassification{"Błąd klasyfikacji AI: {}", "AI classification error: {1+}"};
inline constexpr Text kAIClassified{"AI pomyślnie sklasyfikowało {} maili. Pominięto {} (wrażliwe).",
                                    "AI successfully classified {1|mail|mails}. Skipped {2} (sensitive)."};
inline constexpr Text kAIClassifiedWithErrors{"AI sklasyfikowało {} maili. Pominięto {} (wrażliwe). Błędy: {}",
                                              "AI classified {1|mail|mails}. Skipped {2} (sensitive). Errors: {3}"};
inline constexpr Text kNoMailWithId{"Nie znaleziono maila o ID {}", "No mail found with ID {1}"};
inline constexpr Text kNoClearVerdict{"AI nie zwróciło jednoznacznej klasyfikacji (human/automated)",
                                      "The AI gave no clear classification (human/automated)"};
inline constexpr Text kSaveClassification{"Błąd zapisu klasyfikacji: {}", "Error saving the classification: {1+}"};
inline constexpr Text kClassifiedAs{"Mail został sklasyfikowany jako: {}", "The mail was classified as: {1}"};

// Actions on one mail on the server.
// A folder whose stored mails may no longer be the messages their UIDs name there.
inline constexpr Text kFolderChanged{"folder zmienił się na serwerze; najpierw zsynchronizuj skrzynkę",
                                     "the folder changed on the server; synchronise first"};
inline constexpr Text kFolderUnverified{
    "zapisane maile folderu pochodzą sprzed zapisania jego UIDVALIDITY; najpierw zsynchronizuj skrzynkę",
    "the folder's stored mails predate any record of its UIDVALIDITY; synchronise first"};
inline constexpr Text kFlagForDeletion{"Błąd oznaczania maila do usunięcia: {}",
                                       "Error flagging the mail for deletion: {1+}"};
inline constexpr Text kCannotFetchMessage{"Nie można pobrać wiadomości", "Cannot fetch the message"};
inline constexpr Text kFetchMailUid{"Błąd pobierania maila {} (UID: {}): {}",
                                    "Error fetching mail {1} (UID: {2}): {3+}"};
inline constexpr Text kNoMessageContent{"Brak treści w wiadomości", "No content in the message"};
inline constexpr Text kMailboxTypeBreaksLine{"Typ skrzynki zawiera znak CR, LF lub NUL",
                                             "The mailbox type contains a CR, LF or NUL character"};
inline constexpr Text kAppendToTrash{"Błąd dodawania maila do kosza: {}", "Error adding the mail to the trash: {1+}"};
inline constexpr Text kAppendToArchive{"Błąd dodawania maila do archiwum: {}",
                                       "Error adding the mail to the archive: {1+}"};
inline constexpr Text kAppendToSpam{"Błąd dodawania maila do skrzynki spam: {}",
                                    "Error adding the mail to the spam folder: {1+}"};
inline constexpr Text kAppendTo{"Błąd dodawania maila do skrzynki '{}': {}",
                                "Error adding the mail to mailbox '{1}': {2+}"};
inline constexpr Text kUpdateDatabase{"Błąd aktualizacji bazy danych: {}", "Error updating the database: {1+}"};
inline constexpr Text kInvalidUid{"Nieprawidłowy UID maila {}: {}", "Invalid UID of mail {1}: {2+}"};
inline constexpr Text kNotFromMailbox{"Mail {} nie pochodzi ze skrzynki '{}'",
                                      "Mail {1} does not come from mailbox '{2}'"};
inline constexpr Text kNoSpamFolder{"Nie znaleziono skrzynki spam na serwerze", "No spam folder found on the server"};
inline constexpr Text kFlagOnServer{"Błąd oznaczania maila na serwerze: {}",
                                    "Error flagging the mail on the server: {1+}"};
inline constexpr Text kMarkedRead{"Mail UID {} oznaczony jako przeczytany", "Mail UID {1} marked as read"};
inline constexpr Text kMarkedUnread{"Mail UID {} oznaczony jako nieprzeczytany", "Mail UID {1} marked as unread"};
inline constexpr Text kGetStoredMail{"Błąd pobierania maila z bazy: {}",
                                     "Error fetching the mail from the database: {1+}"};
inline constexpr Text kMailNotStored{"Mail {} nie znaleziony w bazie danych", "Mail {1} not found in the database"};
inline constexpr Text kDeleteFromServer{"Nie udalo sie usunac z serwera IMAP: {}",
                                        "Could not delete it from the IMAP server: {1+}"};
inline constexpr Text kDeleteFromDatabase{"Błąd usuwania z bazy danych: {}", "Error deleting from the database: {1+}"};
inline constexpr Text kMoveOnServer{"Błąd przenoszenia na serwerze: {}", "Error moving it on the server: {1+}"};
inline constexpr Text kArchive{"Błąd archiwizacji maila: {}", "Error archiving the mail: {1+}"};
inline constexpr Text kMarkSpam{"Błąd oznaczania maila jako spam: {}", "Error marking the mail as spam: {1+}"};
inline constexpr Text kRestore{"Błąd przywracania maila: {}", "Error restoring the mail: {1+}"};
inline constexpr Text kUpdateAfterRestore{"Błąd aktualizacji lokalnej bazy po przywróceniu: {}",
                                          "Error updating the local database after the restore: {1+}"};

// The body on demand, the thread, attachment files, the background reception.
inline constexpr Text kFetchBody{"Błąd pobierania treści maila: {}", "Error fetching the mail's content: {1+}"};
inline constexpr Text kNoBody{"Nie udało się pobrać treści maila z IMAP",
                              "Could not fetch the mail's content from IMAP"};
inline constexpr Text kThreadHistory{"Błąd pobierania historii wątku: {}", "Error fetching the thread history: {1+}"};
inline constexpr Text kCreateAttachmentsFolder{"Błąd tworzenia katalogu załączników: {}",
                                               "Error creating the attachments folder: {1+}"};
inline constexpr Text kNoUserDatabase{"Baza danych użytkownika {} nie istnieje - nowe maile nie zostały zapisane",
                                      "The database of user {1} does not exist - the new mails were not saved"};

// The two-way synchronisation.
inline constexpr Text kSearchMails{"Błąd wyszukiwania maili: {}", "Error searching the mails: {1+}"};
inline constexpr Text kFetchBatch{"Błąd pobierania batch maili: {}", "Error fetching a batch of mails: {1+}"};
inline constexpr Text kFetchHeadersOfUid{"Błąd pobierania nagłówków UID {}: {}",
                                         "Error fetching the headers of UID {1}: {2+}"};
inline constexpr Text kFetchFlags{"Błąd pobierania flag z serwera IMAP (UID FETCH FLAGS): {}",
                                  "Error fetching the flags from the IMAP server (UID FETCH FLAGS): {1+}"};
inline constexpr Text kMarkUnreadLocally{"Błąd oznaczania jako nieprzeczytane: {}", "Error marking as unread: {1+}"};
inline constexpr Text kMarkReadLocally{"Błąd oznaczania jako przeczytane: {}", "Error marking as read: {1+}"};
inline constexpr Text kDeleteMailId{"Błąd usuwania maila {}: {}", "Error deleting mail {1}: {2+}"};
inline constexpr Text kSaveMailId{"Błąd zapisywania maila {}: {}", "Error saving mail {1}: {2+}"};
inline constexpr Text kSentCopyOnlyLocal{
    "Wysłany mail {} jest zapisany tylko lokalnie: nie udało się zapisać jego kopii w '{}': {}",
    "The sent mail {1} is stored only locally: its copy could not be filed in '{2}': {3+}"};
inline constexpr Text kRelistMailId{"Błąd przywracania maila {} do jego skrzynki: {}",
                                    "Error putting mail {1} back in its mailbox: {2+}"};
inline constexpr Text kSyncBroken{"Synchronizacja przerwana - połączenie z serwerem IMAP zostało zerwane: {}",
                                  "Synchronization interrupted - the connection to the IMAP server was broken: {1+}"};
inline constexpr Text kSavePendingFlags{"Błąd zapisu oczekujących zmian flag: {}",
                                        "Error saving the pending flag changes: {1+}"};
inline constexpr Text kSaveSyncState{"Błąd zapisu stanu synchronizacji: {}",
                                     "Error saving the synchronization state: {1+}"};
inline constexpr Text kParseSyncState{"Błąd parsowania stanu synchronizacji: {}",
                                      "Error reading the synchronization state: {1+}"};

// Sending and drafts.
inline constexpr Text kNoSmtpConfig{"Brak konfiguracji SMTP dla konta", "No SMTP configuration for the account"};
inline constexpr Text kSendTimeout{"Timeout wysyłania maila - serwer nie odpowiedział w ciągu 30 sekund",
                                   "Mail sending timeout - the server did not answer within 30 seconds"};
inline constexpr Text kSend{"Błąd wysyłania: {}", "Sending error: {1+}"};
inline constexpr Text kSentCopyTimeout{"Timeout zapisywania maila do skrzynki 'Sent' - operacja trwała dłużej niż 35 sekund",
                                       "Timeout saving the mail to the 'Sent' folder - the operation took longer than 35 seconds"};
inline constexpr Text kCreateCopy{"Błąd tworzenia kopii maila: {}", "Error creating the mail's copy: {1+}"};
inline constexpr Text kSaveMailTo{"Błąd zapisywania maila do '{}': {}", "Error saving the mail to '{1}': {2+}"};
inline constexpr Text kNoSentFolder{"Nie udało się zapisać maila do żadnego folderu Sent",
                                    "Could not save the mail to any Sent folder"};
inline constexpr Text kSmtpCheckFailed{"❌ Błąd połączenia SMTP: {}", "❌ SMTP connection error: {1+}"};
inline constexpr Text kCreateDraft{"Błąd tworzenia szkicu: {}", "Error creating the draft: {1+}"};
inline constexpr Text kDraftTimeout{"Timeout zapisywania szkicu - operacja trwała dłużej niż 30 sekund",
                                    "Draft saving timeout - the operation took longer than 30 seconds"};
inline constexpr Text kSaveDraftTo{"Błąd zapisywania szkicu do '{}': {}", "Error saving the draft to '{1}': {2+}"};
inline constexpr Text kSearchUids{"Błąd wyszukiwania UID: {}", "UID search error: {1+}"};
inline constexpr Text kFetchDraft{"Błąd pobierania szkicu {}: {}", "Error fetching draft {1}: {2+}"};
inline constexpr Text kFetchHeadersOf{"Błąd pobierania nagłówków {}: {}", "Error fetching the headers of {1}: {2+}"};

}  // namespace velmora::mail_texts
