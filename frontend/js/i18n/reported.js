// English for the texts the back end answers or fails with (and the failures the page's own managers
// throw), as whole phrases. Pure: no DOM here.
//
// A Polish template marks its data with `{}` (a folder, an address, a count, a server's words: kept
// as they are) and with `{+}` a text reported from further down (rewritten the same way in turn, kept
// as it is when it is none of these), `{;}` a list of such texts joined by "; ". The English template
// takes the slots by number, `{2}`, or as a count with its noun, `{1|mailbox|mailboxes}`.
import { verbatim } from '../core/messages.js';
import { areaRewritePairs, rewritePairs } from './rewrites.js';

export const reportedTemplates = Object.freeze([
  // Connection tests.
  ['✅ Połączenie IMAP z {}:{} dla {} - OK (znaleziono {} skrzynek, SSL: {})',
    '✅ IMAP connection to {1}:{2} for {3} - OK ({4|mailbox|mailboxes} found, SSL: {5})'],
  ['✅ Połączenie SMTP z {}:{} dla {} - OK (test wysłany)', '✅ SMTP connection to {1}:{2} for {3} - OK (test sent)'],
  ['❌ Błąd połączenia IMAP: {+}', '❌ IMAP connection error: {1}'],
  ['❌ Błąd połączenia SMTP: {+}', '❌ SMTP connection error: {1}'],
  ['Błąd połączenia IMAP: {+}', 'IMAP connection error: {1}'],
  ['Błąd połączenia TCP: {+}', 'TCP connection error: {1}'],
  ['Błąd połączenia TLS: {+}', 'TLS connection error: {1}'],
  ['Błąd logowania IMAP (timeout {}s): {+}', 'IMAP login error (timeout {1}s): {2}'],
  ['Błąd logowania IMAP: {+}', 'IMAP login error: {1}'],
  ['Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund',
    'IMAP login timeout - the server did not answer within 30 seconds'],
  ['Błąd pobierania listy skrzynek: {+}', 'Error fetching the mailbox list: {1}'],
  ['Błąd wylogowania: {+}', 'Logout error: {1}'],
  ['Port 993 wymaga włączonego SSL/TLS', 'Port 993 requires SSL/TLS to be enabled'],
  ['Błąd tworzenia transportu SMTP: {+}', 'Error creating the SMTP transport: {1}'],
  ['Błąd parsowania from: {+}', 'Error parsing the sender address: {1}'],
  ['Błąd tworzenia wiadomości testowej: {+}', 'Error creating the test message: {1}'],
  ['Błąd wykonania zadania: {+}', 'Error running the task: {1}'],
  ['Błąd połączenia/wysyłania: {+}', 'Connection/sending error: {1}'],

  // Mailbox names and folders of an account.
  ['Pomyślnie zaktualizowano {} skrzynek', 'Successfully updated {1|mailbox|mailboxes}'],
  ['Zaktualizowano {} skrzynek. Błędy: {}. Szczegóły: {;}', 'Updated {1|mailbox|mailboxes}. Errors: {2}. Details: {3}'],
  ['Błąd pobierania skrzynek dla konta {}: {+}', 'Error fetching the mailboxes of account {1}: {2}'],
  ['Błąd aktualizacji skrzynki {} dla konta {}: {+}', 'Error updating mailbox {1} of account {2}: {3}'],
  ['Błąd synchronizacji skrzynek dla konta {}: {+}. Upewnij się, że konfiguracja IMAP jest poprawna (np. serwer imap.example.com, port 993 i poprawne hasło aplikacji).',
    'Error synchronizing the mailboxes of account {1}: {2}. Make sure the IMAP configuration is correct (e.g. server imap.example.com, port 993 and a correct app password).'],
  ['Konto {} nie ma serwera IMAP (serwer: {}). Do pobierania skrzynek potrzebny jest serwer IMAP, nie SMTP!',
    'Account {1} has no IMAP server (server: {2}). Fetching mailboxes needs an IMAP server, not SMTP!'],
  ['Nie znaleziono konta o ID: {}', 'No account found with ID: {1}'],
  ['Konto {} jest nieaktywne', 'Account {1} is disabled'],

  // Classification.
  ['Pomyślnie sklasyfikowano {} maili', 'Successfully classified {1|mail|mails}'],
  ['Sklasyfikowano {} maili. Błędy: {}', 'Classified {1|mail|mails}. Errors: {2}'],
  ['Brak maili do sklasyfikowania', 'No mails to classify'],
  ['AI pomyślnie sklasyfikowało {} maili. Pominięto {} (wrażliwe).', 'AI successfully classified {1|mail|mails}. Skipped {2} (sensitive).'],
  ['AI sklasyfikowało {} maili. Pominięto {} (wrażliwe). Błędy: {}', 'AI classified {1|mail|mails}. Skipped {2} (sensitive). Errors: {3}'],
  ['Pominięto klasyfikację AI: wykryto dane uwierzytelniające.', 'AI classification skipped: credentials detected.'],
  ['AI nie zwróciło jednoznacznej klasyfikacji (human/automated)', 'The AI gave no clear classification (human/automated)'],
  ['Mail został sklasyfikowany jako: {}', 'The mail was classified as: {1}'],
  ['Błąd zapisu klasyfikacji: {+}', 'Error saving the classification: {1}'],
  ['Nie znaleziono maila o ID {}', 'No mail found with ID {1}'],
  ['Błąd klasyfikacji AI: {+}', 'AI classification error: {1}'],
  ['Brak klucza API OpenAI. Ustaw go w Settings.', 'No OpenAI API key. Set it in Settings.'],
  ['Brak klucza API OpenAI', 'No OpenAI API key'],
  ['Nieobsługiwany provider klasyfikacji: {}', 'Unsupported classification provider: {1}'],
  ['Błąd połączenia z OpenAI: {+}', 'Error connecting to OpenAI: {1}'],
  ['Błąd połączenia z Ollama: {+}', 'Error connecting to Ollama: {1}'],
  ['Błąd parsowania odpowiedzi Ollama: {+}', 'Error parsing the Ollama answer: {1}'],
  ['Błąd parsowania odpowiedzi: {+}', 'Error parsing the answer: {1}'],
  ['Brak treści w odpowiedzi OpenAI', 'No content in the OpenAI answer'],
  ['Brak treści w odpowiedzi Ollama', 'No content in the Ollama answer'],
  ['URL nieprawidłowy: obsługiwane są tylko http i https', 'Invalid URL: only http and https are supported'],
  ['URL nieprawidłowy: {+}', 'Invalid URL: {1}'],
  ['odmowa wysłania klucza API bez szyfrowania: klucz wysyłany jest tylko przez HTTPS lub do adresu lokalnego (127.0.0.1, ::1, localhost)',
    'refusing to send the API key unencrypted: the key is sent only over HTTPS or to a local address (127.0.0.1, ::1, localhost)'],
  ['nieprawidłowy nagłówek żądania: znak końca wiersza w wartości', 'invalid request header: a line break in the value'],
  ['nie można utworzyć klienta HTTP', 'cannot create the HTTP client'],

  // The read test's and the clearing's reports, line by line.
  ['✅ {} - OK ({} bajtów)', '✅ {1} - OK ({2} bytes)'],
  ['❌ {} - BŁĄD: {+}', '❌ {1} - ERROR: {2}'],
  ['📄 {} - istnieje ({} bajtów)', '📄 {1} - exists ({2} bytes)'],
  ['📁 Katalog roboczy: "{}"', '📁 Working directory: "{1}"'],
  ['Baza danych wyczyszczona:', 'Database cleared:'],
  ['Tabela {} nie istnieje', 'Table {1} does not exist'],
  ['Błąd czyszczenia tabeli {}: {+}', 'Error clearing table {1}: {2}'],
  ['❌ {}: {+}', '❌ {1}: {2}'],

  // The store.
  ['Błąd zapisywania konta: {+}', 'Error saving the account: {1}'],
  ['Błąd przygotowania zapytania kont: {+}', 'Error preparing the accounts query: {1}'],
  ['Błąd wykonania zapytania kont: {+}', 'Error running the accounts query: {1}'],
  ['Błąd parsowania konta: {+}', 'Error reading an account: {1}'],
  ['Błąd usuwania konta: {+}', 'Error deleting the account: {1}'],
  ['Błąd zapisywania agenta: {+}', 'Error saving the agent: {1}'],
  ['Błąd przygotowania zapytania agentów: {+}', 'Error preparing the agents query: {1}'],
  ['Błąd wykonania zapytania agentów: {+}', 'Error running the agents query: {1}'],
  ['Błąd parsowania agenta: {+}', 'Error reading an agent: {1}'],
  ['Błąd usuwania agenta: {+}', 'Error deleting the agent: {1}'],
  ['Błąd zapisywania promptu agenta: {+}', "Error saving the agent's prompt: {1}"],
  ['Błąd przygotowania zapytania promptów agenta: {+}', 'Error preparing the agent prompts query: {1}'],
  ['Błąd wykonania zapytania promptów agenta: {+}', 'Error running the agent prompts query: {1}'],
  ['Błąd parsowania promptu agenta: {+}', 'Error reading an agent prompt: {1}'],
  ['Błąd usuwania promptu agenta: {+}', "Error deleting the agent's prompt: {1}"],
  ['Błąd usuwania promptów agenta: {+}', "Error deleting the agent's prompts: {1}"],
  ['Błąd zapisywania załącznika: {+}', 'Error saving the attachment: {1}'],
  ['Błąd przygotowania zapytania załączników: {+}', 'Error preparing the attachments query: {1}'],
  ['Błąd wykonania zapytania załączników: {+}', 'Error running the attachments query: {1}'],
  ['Błąd parsowania załącznika: {+}', 'Error reading an attachment: {1}'],
  ['Błąd usuwania załączników: {+}', 'Error deleting the attachments: {1}'],
  ['Błąd zapisywania konfiguracji: {+}', 'Error saving the setting: {1}'],
  ['Błąd przygotowania zapytania konfiguracji: {+}', 'Error preparing the settings query: {1}'],
  ['Błąd wykonania zapytania konfiguracji: {+}', 'Error running the settings query: {1}'],
  ['Błąd parsowania konfiguracji: {+}', 'Error reading a setting: {1}'],
  ['Błąd usuwania konfiguracji: {+}', 'Error deleting the setting: {1}'],
  ['Błąd zapisywania kontaktu: {+}', 'Error saving the contact: {1}'],
  ['Błąd przygotowania zapytania kontaktów: {+}', 'Error preparing the contacts query: {1}'],
  ['Błąd wykonania zapytania kontaktów: {+}', 'Error running the contacts query: {1}'],
  ['Błąd parsowania kontaktu: {+}', 'Error reading a contact: {1}'],
  ['Błąd usuwania kontaktu: {+}', 'Error deleting the contact: {1}'],
  ['Błąd zapisu zaszyfrowanego pliku: {+}', 'Error saving the encrypted file: {1}'],
  ['Błąd przygotowania zapytania encrypted_files: {+}', 'Error preparing the encrypted_files query: {1}'],
  ['Błąd wykonania zapytania encrypted_files: {+}', 'Error running the encrypted_files query: {1}'],
  ['Błąd parsowania encrypted_file: {+}', 'Error reading an encrypted_file: {1}'],
  ['Błąd odczytu zaszyfrowanego pliku: {+}', 'Error reading the encrypted file: {1}'],
  ['Błąd usuwania zaszyfrowanego pliku: {+}', 'Error deleting the encrypted file: {1}'],
  ['Błąd zapisywania skrzynki: {+}', 'Error saving the mailbox: {1}'],
  ['Błąd przygotowania zapytania skrzynek dla konta: {+}', "Error preparing the account's mailboxes query: {1}"],
  ['Błąd wykonania zapytania skrzynek dla konta: {+}', "Error running the account's mailboxes query: {1}"],
  ['Błąd przygotowania zapytania skrzynek: {+}', 'Error preparing the mailboxes query: {1}'],
  ['Błąd wykonania zapytania skrzynek: {+}', 'Error running the mailboxes query: {1}'],
  ['Błąd parsowania skrzynki: {+}', 'Error reading a mailbox: {1}'],
  ['Błąd usuwania skrzynki: {+}', 'Error deleting the mailbox: {1}'],
  ['Błąd parsowania maila: {+}', 'Error reading a mail: {1}'],
  ['Błąd przygotowania zapytania FTS: {+}', 'Error preparing the FTS query: {1}'],
  ['Błąd wykonania zapytania FTS: {+}', 'Error running the FTS query: {1}'],
  ['Błąd przygotowania zapytania: {+}', 'Error preparing the query: {1}'],
  ['Błąd wykonania zapytania: {+}', 'Error running the query: {1}'],
  ['Błąd usuwania z indeksu FTS5: {+}', 'Error removing from the FTS5 index: {1}'],
  ['Błąd aktualizacji indeksu FTS5: {+}', 'Error updating the FTS5 index: {1}'],
  ['Błąd zapisywania maila: {+}', 'Error saving the mail: {1}'],
  ['Błąd usuwania maili: {+}', 'Error deleting the mails: {1}'],
  ['Błąd usuwania maila: {+}', 'Error deleting the mail: {1}'],
  ['Błąd pobierania liczby maili: {+}', 'Error counting the mails: {1}'],
  ['Błąd pobierania liczby kontaktów: {+}', 'Error counting the contacts: {1}'],
  ['Błąd pobierania liczby agentów: {+}', 'Error counting the agents: {1}'],
  ['Błąd pobierania rozmiaru bazy: {+}', 'Error getting the database size: {1}'],
  ['Błąd aktualizacji mailbox_type: {+}', 'Error updating mailbox_type: {1}'],
  ['Błąd aktualizacji id maila: {+}', "Error updating the mail's id: {1}"],
  ['Błąd aktualizacji ai_sensitive: {+}', 'Error updating ai_sensitive: {1}'],
  ['Błąd aktualizacji sender_type: {+}', 'Error updating sender_type: {1}'],
  ['Błąd oznaczania maila jako przeczytany: {+}', 'Error marking the mail as read: {1}'],
  ['Błąd oznaczania maila jako nieprzeczytany: {+}', 'Error marking the mail as unread: {1}'],

  // Opening a user's store, its key and its folders.
  ['nie można odpieczętować klucza (Secret Service niedostępny lub zablokowany)',
    'cannot unseal the key (Secret Service unavailable or locked)'],
  ['Błąd odczytu klucza szyfrowania: {+}', 'Error reading the encryption key: {1}'],
  ['Błąd zapisu klucza szyfrowania: {+}', 'Error writing the encryption key: {1}'],
  ['Błąd ustawiania klucza szyfrowania: {+}', 'Error setting the encryption key: {1}'],
  ['Błąd usuwania klucza szyfrowania: {+}', 'Error deleting the encryption key: {1}'],
  ['Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.',
    'No user_id - there is no default database any more. Choose a database from the list of available ones.'],
  ['Brak user_id i pusty email konta - nie można utworzyć bazy danych',
    "No user_id and an empty account email - the database cannot be created"],
  ['Błąd pobierania katalogu danych: {+}', 'Error getting the data folder: {1}'],
  ['Błąd tworzenia katalogu danych: {+}', 'Error creating the data folder: {1}'],
  ['Błąd otwierania bazy danych: {+}', 'Error opening the database: {1}'],
  ['Błąd ustawiania WAL mode: {+}', 'Error setting WAL mode: {1}'],
  ['Błąd włączania kluczy obcych: {+}', 'Error enabling foreign keys: {1}'],
  ['Błąd inicjalizacji bazy danych: {+}', 'Database initialization error: {1}'],
  ['baza danych jest otwarta przez inne połączenie', 'the database is open in another connection'],
  ['Błąd usuwania pliku bazy danych: {+}', 'Error deleting the database file: {1}'],
  ['Błąd pobierania kont: {+}', 'Error fetching the accounts: {1}'],
  ['Błąd pobierania skrzynek: {+}', 'Error fetching the mailboxes: {1}'],
  ['Nieprawidłowy port IMAP konta {}: {}', 'Invalid IMAP port of account {1}: {2}'],
  ['Nieprawidłowy port SMTP konta {}: {}', 'Invalid SMTP port of account {1}: {2}'],

  // Files on disk.
  ['ścieżka musi być bezwzględna', 'the path must be absolute'],
  ['ścieżka prowadzi przez dowiązanie symboliczne', 'the path goes through a symbolic link'],
  ['ścieżka nie została wybrana w oknie zapisu', 'the path was not chosen in the save dialog'],
  ['to nie jest zwykły plik', 'this is not a regular file'],
  ['plik jest większy niż {} MiB', 'the file is larger than {1} MiB'],
  ['plik nie leży w katalogu załączników', 'the file is not in the attachments folder'],
  ['plik nie został wybrany w oknie wyboru pliku', 'the file was not chosen in the file dialog'],
  ['zawartość pliku nie jest obrazem', "the file's content is not an image"],
  ['Błąd dekodowania base64 pliku: {+}', "Error decoding the file's base64: {1}"],
  ['Nazwa pliku nie może być pusta', 'The file name cannot be empty'],
  ['Błąd pobierania katalogu docelowego: {+}', 'Error getting the target folder: {1}'],
  ['Błąd tworzenia katalogu docelowego: {+}', 'Error creating the target folder: {1}'],
  ['Błąd tworzenia katalogu załączników: {+}', 'Error creating the attachments folder: {1}'],
  ['Błąd zapisu pliku na dysk: {+}', 'Error writing the file to disk: {1}'],
  ["Błąd zapisu pliku '{}': {+}", "Error writing file '{1}': {2}"],
  ['Nie można znaleźć katalogu nadrzędnego', 'Cannot find the parent folder'],
  ['Błąd otwierania folderu: {+}', 'Error opening the folder: {1}'],
  ['Plik nie istnieje: {}', 'The file does not exist: {1}'],
  ['Nieobsługiwany format obrazu: {}', 'Unsupported image format: {1}'],
  ['Błąd wczytywania pliku: {+}', 'Error reading the file: {1}'],
  ['Błąd parsowania MIME: {+}', 'MIME parsing error: {1}'],

  // Moving, marking, restoring and deleting mail on the server.
  ['Błąd ładowania konfiguracji z bazy danych: {+}', 'Error loading the configuration from the database: {1}'],
  ['Konto nie znalezione: {}', 'Account not found: {1}'],
  ['Konto {} nie znalezione', 'Account {1} not found'],
  ['Skrzynka {} nie znaleziona', 'Mailbox {1} not found'],
  ['Skrzynka o typie {} nie znaleziona', 'Mailbox of type {1} not found'],
  ['Nie znaleziono skrzynki dla typu {}', 'No mailbox found for type {1}'],
  ['Nie znaleziono skrzynki spam na serwerze', 'No spam folder found on the server'],
  ["Błąd wyboru skrzynki '{}': {+}", "Error selecting mailbox '{1}': {2}"],
  ['Błąd wyboru skrzynki {}: {+}', 'Error selecting mailbox {1}: {2}'],
  ['Błąd oznaczania maila do usunięcia: {+}', 'Error flagging the mail for deletion: {1}'],
  ['Nie można pobrać wiadomości', 'Cannot fetch the message'],
  ['Błąd pobierania maila {} (UID: {}): {+}', 'Error fetching mail {1} (UID: {2}): {3}'],
  ['Brak treści w wiadomości', 'No content in the message'],
  ['Typ skrzynki zawiera znak CR, LF lub NUL', 'The mailbox type contains a CR, LF or NUL character'],
  ['Błąd dodawania maila do kosza: {+}', 'Error adding the mail to the trash: {1}'],
  ['Błąd dodawania maila do archiwum: {+}', 'Error adding the mail to the archive: {1}'],
  ['Błąd dodawania maila do skrzynki spam: {+}', 'Error adding the mail to the spam folder: {1}'],
  ["Błąd dodawania maila do skrzynki '{}': {+}", "Error adding the mail to mailbox '{1}': {2}"],
  ['Nieprawidłowy UID maila {}: {+}', 'Invalid UID of mail {1}: {2}'],
  ["Mail {} nie pochodzi ze skrzynki '{}'", "Mail {1} does not come from mailbox '{2}'"],
  ['Mail {} nie znaleziony w bazie danych', 'Mail {1} not found in the database'],
  ['Błąd oznaczania maila na serwerze: {+}', 'Error flagging the mail on the server: {1}'],
  ['Błąd pobierania maila z bazy: {+}', 'Error fetching the mail from the database: {1}'],
  ['Nie udalo sie usunac z serwera IMAP: {+}', 'Could not delete it from the IMAP server: {1}'],
  ['Błąd usuwania z bazy danych: {+}', 'Error deleting from the database: {1}'],
  ['Błąd przenoszenia na serwerze: {+}', 'Error moving it on the server: {1}'],
  ['Błąd aktualizacji bazy danych: {+}', 'Error updating the database: {1}'],
  ['Błąd archiwizacji maila: {+}', 'Error archiving the mail: {1}'],
  ['Błąd oznaczania maila jako spam: {+}', 'Error marking the mail as spam: {1}'],
  ['Błąd przywracania maila: {+}', 'Error restoring the mail: {1}'],
  ['Błąd aktualizacji lokalnej bazy po przywróceniu: {+}', 'Error updating the local database after the restore: {1}'],
  ['Błąd pobierania maila: {+}', 'Error fetching the mail: {1}'],
  ['Błąd pobierania maili: {+}', 'Error fetching the mails: {1}'],
  ['Błąd pobierania treści maila: {+}', "Error fetching the mail's content: {1}"],
  ['Nie udało się pobrać treści maila z IMAP', "Could not fetch the mail's content from IMAP"],
  ['Błąd pobierania historii wątku: {+}', 'Error fetching the thread history: {1}'],

  // Two-way synchronisation.
  ['Błąd wyszukiwania maili: {+}', 'Error searching the mails: {1}'],
  ['Błąd wyszukiwania UID: {+}', 'UID search error: {1}'],
  ['Błąd pobierania batch maili: {+}', 'Error fetching a batch of mails: {1}'],
  ['Błąd pobierania nagłówków UID {}: {+}', 'Error fetching the headers of UID {1}: {2}'],
  ['Błąd pobierania flag z serwera IMAP (UID FETCH FLAGS): {+}', 'Error fetching the flags from the IMAP server (UID FETCH FLAGS): {1}'],
  ['Błąd oznaczania jako nieprzeczytane: {+}', 'Error marking as unread: {1}'],
  ['Błąd oznaczania jako przeczytane: {+}', 'Error marking as read: {1}'],
  ['Błąd usuwania maila {}: {+}', 'Error deleting mail {1}: {2}'],
  ['Błąd zapisywania maila {}: {+}', 'Error saving mail {1}: {2}'],
  ['Synchronizacja przerwana - połączenie z serwerem IMAP zostało zerwane: {+}',
    'Synchronization interrupted - the connection to the IMAP server was broken: {1}'],
  ['Błąd zapisu oczekujących zmian flag: {+}', 'Error saving the pending flag changes: {1}'],
  ['Błąd zapisu stanu synchronizacji: {+}', 'Error saving the synchronization state: {1}'],
  ['Błąd parsowania stanu synchronizacji: {+}', 'Error reading the synchronization state: {1}'],

  // Sending and drafts.
  ['Brak konfiguracji SMTP dla konta', 'No SMTP configuration for the account'],
  ['Timeout wysyłania maila - serwer nie odpowiedział w ciągu 30 sekund',
    'Mail sending timeout - the server did not answer within 30 seconds'],
  ['Błąd wysyłania: {+}', 'Sending error: {1}'],
  ["Timeout zapisywania maila do skrzynki 'Sent' - operacja trwała dłużej niż 35 sekund",
    "Timeout saving the mail to the 'Sent' folder - the operation took longer than 35 seconds"],
  ['Błąd tworzenia kopii maila: {+}', "Error creating the mail's copy: {1}"],
  ["Błąd zapisywania maila do '{}': {+}", "Error saving the mail to '{1}': {2}"],
  ['Nie udało się zapisać maila do żadnego folderu Sent', 'Could not save the mail to any Sent folder'],
  ['Błąd dekodowania załącznika {}: {+}', 'Error decoding attachment {1}: {2}'],
  ["Błąd parsowania adresu '{}': {+}", "Error parsing address '{1}': {2}"],
  ['Błąd tworzenia wiadomości multipart: {+}', 'Error creating the multipart message: {1}'],
  ['Błąd tworzenia wiadomości: {+}', 'Error creating the message: {1}'],
  ['Błąd tworzenia szkicu: {+}', 'Error creating the draft: {1}'],
  ['Timeout zapisywania szkicu - operacja trwała dłużej niż 30 sekund',
    'Draft saving timeout - the operation took longer than 30 seconds'],
  ["Błąd zapisywania szkicu do '{}': {+}", "Error saving the draft to '{1}': {2}"],
  ['Błąd pobierania szkicu {}: {+}', 'Error fetching draft {1}: {2}'],
  ['Błąd pobierania nagłówków {}: {+}', 'Error fetching the headers of {1}: {2}'],

  // The assistant's conversations.
  ['Błąd inicjalizacji tabel konwersacji: {+}', 'Error initializing the conversation tables: {1}'],
  ['Błąd inicjalizacji tabel: {+}', 'Error initializing the tables: {1}'],
  ['Błąd sprawdzania konwersacji: {+}', 'Error checking the conversation: {1}'],
  ['Błąd tworzenia konwersacji: {+}', 'Error creating the conversation: {1}'],
  ['Błąd zapisywania wiadomości: {+}', 'Error saving the message: {1}'],
  ['Błąd wczytywania historii: {+}', 'Error loading the history: {1}'],
  ['Błąd pobierania listy rozmów: {+}', 'Error fetching the conversation list: {1}'],
  ['Błąd usuwania konwersacji: {+}', 'Error deleting the conversation: {1}'],

  // The page's own managers: failures they throw, shown as a failure's text.
  ['Brak połączenia z aplikacją (most niedostępny)', 'No connection to the application (bridge unavailable)'],
  ['Brak połączenia z aplikacją: ustawienia AI nie zostały zapisane', 'No connection to the application: the AI settings were not saved'],
  ['Ustawienia AI nie zostały wczytane z bazy danych; zapis wstrzymany, aby nie nadpisać zapisanych ustawień',
    'The AI settings were not loaded from the database; saving is held back so as not to overwrite the stored settings'],
  ['Ustawienia AI nie zostały wczytane z bazy danych; zapis wstrzymany, aby nie nadpisać zapisanych ustawień ({+})',
    'The AI settings were not loaded from the database; saving is held back so as not to overwrite the stored settings ({1})'],
  ['zapisany dokument nie jest obiektem JSON', 'the stored document is not a JSON object'],
  ['Nieprawidłowy adres serwera AI: {}', 'Invalid AI server address: {1}'],
  ['Adres serwera AI nie może zawierać loginu ani hasła', 'The AI server address cannot contain a login or a password'],
  ['Adres serwera AI musi używać HTTPS albo wskazywać na ten komputer (127.0.0.1, localhost): {}',
    'The AI server address must use HTTPS or point to this computer (127.0.0.1, localhost): {1}'],
  ['Model {} należy do dostawcy {}', 'Model {1} belongs to provider {2}'],
  ['Nieobsługiwany dostawca: {}', 'Unsupported provider: {1}'],
  ['Model {} nie jest dostępny', 'Model {1} is not available'],
  ['Model {} jest wyłączony', 'Model {1} is disabled'],
  ['Błąd połączenia z serwerem AI: {+}', 'Error connecting to the AI server: {1}'],
  ['Brak odpowiedzi w wyniku {}', 'No answer in the {1} result'],
  ['Brak klucza API dla dostawcy {}', 'No API key for provider {1}'],
  ['Przekroczono limit czasu zapytania do AI ({} s)', 'The AI request timed out ({1} s)'],
  ['Błąd połączenia: {+}', 'Connection error: {1}'],
  ['Nieprawidłowy format pliku JSON: {+}', 'Invalid JSON file format: {1}'],
  ['Nieprawidłowy format JSON (oczekiwano tablicy kontaktów).', 'Invalid JSON format (an array of contacts was expected).'],
  ['CSV musi zawierać kolumnę "email".', 'The CSV must have an "email" column.'],
  ['Nieobsługiwany format pliku. Użyj JSON albo CSV.', 'Unsupported file format. Use JSON or CSV.'],
  ['Brak skonfigurowanych kont pocztowych', 'No mail accounts configured'],
  ['Nie znaleziono konta dla tego maila ({})', 'No account found for this mail ({1})'],
  ['Masz kilka kont ({}). Otwórz skrzynkę konta, z którego chcesz wysłać maila.',
    'You have several accounts ({1}). Open the mailbox of the account you want to send the mail from.'],
  ['Konto nie znalezione', 'Account not found'],
  ['Nieznany błąd synchronizacji', 'Unknown synchronization error'],
  ['Nieznany błąd', 'Unknown error'],
]);

const ESCAPE = /[.*+?^${}()|[\]\\]/g;
const SLOT = /(\{\}|\{\+\}|\{;\})/;

function compile([pl, en]) {
  const kinds = [];
  const source = pl.split(SLOT).map((piece) => {
    if (piece === '{}') {
      kinds.push('data');
      return '([\\s\\S]*?)';
    }
    if (piece === '{+}' || piece === '{;}') {
      kinds.push(piece === '{+}' ? 'nested' : 'list');
      return '([\\s\\S]*)';
    }
    return piece.replace(ESCAPE, '\\$&');
  }).join('');
  return { regex: new RegExp(`^${source}$`), kinds, en, fixed: pl.split(SLOT).filter((p) => !SLOT.test(p)).join('').length };
}

let compiled = null;
let wholePhrases = null;
function tables() {
  if (!compiled) {
    // The template with more fixed text is the more particular one and is tried first.
    compiled = reportedTemplates.map(compile).sort((a, b) => b.fixed - a.fixed);
    // A failure thrown with one of the page's own sentences as its whole text (a single word, such as a
    // folder's name, is no sentence of the page's).
    wholePhrases = new Map([...rewritePairs, ...areaRewritePairs].filter(([pl]) => /\S\s+\S/.test(pl.trim())));
  }
  return compiled;
}

// The English template filled in: phrases as texts, data as verbatim parts.
function fill(template, kinds, values) {
  const parts = [];
  let last = 0;
  const slot = /\{(\d+)(?:\|([^|}]*)\|([^}]*))?\}/g;
  for (let m = slot.exec(template.en); m; m = slot.exec(template.en)) {
    if (m.index > last) parts.push(template.en.slice(last, m.index));
    last = m.index + m[0].length;
    const k = Number(m[1]) - 1;
    const value = values[k];
    if (m[2] !== undefined) {
      parts.push(`${value} ${Number(value) === 1 ? m[2] : m[3]}`);
    } else if (kinds[k] === 'nested') {
      parts.push(...reportedParts(value));
    } else if (kinds[k] === 'list') {
      value.split('; ').forEach((item, i) => {
        if (i) parts.push('; ');
        parts.push(...reportedParts(item));
      });
    } else {
      parts.push(verbatim(value));
    }
  }
  if (last < template.en.length) parts.push(template.en.slice(last));
  return parts;
}

function lineParts(line) {
  if (!/[^\s]/.test(line)) return [verbatim(line)];
  for (const t of tables()) {
    const m = t.regex.exec(line);
    if (m) return fill(t, t.kinds, m.slice(1));
  }
  const phrase = wholePhrases.get(line);
  if (phrase !== undefined) return [phrase];
  return [verbatim(line)];
}

// The English parts of a reported text: its fixed phrases rewritten, everything else (data, a
// server's own words, a text that is none of these) as verbatim parts. A report of several lines is
// rewritten line by line.
export function reportedParts(text) {
  const s = text === undefined || text === null ? '' : String(text);
  tables();
  if (!s.includes('\n')) return lineParts(s);
  const parts = [];
  s.split('\n').forEach((line, i) => {
    if (i) parts.push('\n');
    parts.push(...lineParts(line));
  });
  return parts;
}

// The same as one text (for alerts and status lines).
export function reportedTextForEnglish(text) {
  return reportedParts(text).map((p) => (typeof p === 'string' ? p : p.text)).join('');
}
