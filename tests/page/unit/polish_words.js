// What counts as Polish in a text the page shows: a Polish letter, or a word of the Polish texts the
// page's own lists hold (and of the plain Polish words below), less the words both languages use; and
// what counts as English. Shared by the table of the English rewriting and the page tests of both modes.
import { translations } from '../../../frontend/js/i18n/dictionaries.js';
import { areaRewritePairs, countRewritePairs, rewritePairs } from '../../../frontend/js/i18n/rewrites.js';
import { reportedTemplates } from '../../../frontend/js/i18n/reported.js';

export const POLISH_LETTER = /[ąćęłńóśźżĄĆĘŁŃÓŚŹŻ]/;

// Words of two letters or more (single letters are initials, units and path pieces more often than words).
export const wordsOf = (text) => (String(text).toLowerCase().match(/[\p{L}]+/gu) || []).filter((w) => w.length > 1);

// Polish words without a Polish letter, as the page's texts use them (some of them written without
// their letters in the texts themselves).
export const PLAIN_POLISH = `brak nie do na jest dla ze od lub oraz albo ale aby czy tego tej ten tym go jako przez po
nazwa nazwy agenta agentem agentow prompty promptu dodaj zapisz anuluj edytuj notatki telefon utworzony
ostatnia modyfikacja rola konto konta kont kontakt kontaktu kontaktow nowy nowa nowych pole temat adresat
instrukcja rozmowa konwersacja witaj zapytaj wybierz najpierw niepoprawny szkic szkicu szkice zapisany
zapisana zapisane zapisania wymagane skrzynka skrzynki skrzynek skrzynce maila maili mailu plik pliki
pliku plikow pobierz pobrany zapisano zaznacz zaznaczono najmniej jeden wyboru zarchiwizowany oznaczony
przeniesiony trwa wiadomosci nieudane zakonczone usuwanie usunieto lokalnie potwierdzono operacji
serwerze serwera odpowiedzi obrazek bez nazwy nazw klasyfikuj czyszczenie bazy danych baza rozpoczynam
wyczyszczona synchronizacja zsynchronizowano synchronizuje eksport anulowano zapis dodano ukryto
zamknij ty blad udalo sie usunac tabela istnieje kosz odebrane archiwum nieznany nieznana
nieprawidlowy nieprawidlowa kilka masz zaktualizowano sklasyfikowano zakonczono`.split(/\s+/);

// Words both languages use, names, and the English words the Polish texts carry: they may stay.
export const SHARED = new Set(`a i o to ai api openai ollama anthropic imap smtp ssl tls tcp uid fts fts5 mime json csv
html txt wal url http https id ok email e mail prompt prompts agent agents test import export status
velmora assistant draft model models gpt mini sent trash spam inbox settings localhost idle batch sms
otp pin cr lf nul sk sqlite kb mb gb mib en pl cc dw me fwd re logo human automated from fetch flags flag
mailbox type sensitive sender encrypted files file user db example com data port format system problem limit
aimodelsmanager multipart mode key invalid in empty secret service utf no random number available free name
stream did not contain valid subject contains or provider base manager timeout token folder uidvalidity implicit
starttls`.split(/\s+/));

// The Polish words of the dictionaries, the rewriting lists and the reported texts' templates, of the
// plain Polish words and of `extra` texts, less the shared ones.
export function polishVocabulary(extra = []) {
  const words = new Set(PLAIN_POLISH);
  const texts = [...Object.entries(translations.pl).filter(([k, t]) => t !== translations.en[k]).map(([, t]) => t),
    ...rewritePairs.map(([pl]) => pl), ...areaRewritePairs.map(([pl]) => pl), ...countRewritePairs.map(([pl]) => pl),
    ...reportedTemplates.map(([pl]) => pl), ...extra];
  for (const t of texts) for (const w of wordsOf(t)) words.add(w);
  for (const w of SHARED) words.delete(w);
  return words;
}

// The words of `text` that are Polish.
export function polishWordsLeft(text, vocabulary) {
  return wordsOf(text).filter((w) => POLISH_LETTER.test(w) || vocabulary.has(w));
}

// The words of the page's English texts (the dictionaries, the rewriting lists, the reported texts' English)
// that no Polish text uses and both languages do not share: a text holding one of them is English.
export function englishVocabulary() {
  const polish = polishVocabulary();
  const words = new Set();
  const texts = [...Object.entries(translations.en).filter(([k, t]) => t !== translations.pl[k]).map(([, t]) => t),
    ...rewritePairs.map(([, en]) => en), ...areaRewritePairs.map(([, en]) => en), ...countRewritePairs.map(([, en]) => en),
    ...reportedTemplates.map(([, en]) => en)];
  for (const t of texts) for (const w of wordsOf(t.replace(/\{[^}]*\}/g, ' '))) if (!polish.has(w) && !SHARED.has(w)) words.add(w);
  return words;
}
