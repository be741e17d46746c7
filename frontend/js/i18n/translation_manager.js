// The chosen language, the dictionary look-up, and the keyed texts of the static layout.
import { translations } from './dictionaries.js';

export const LANGUAGE_STORAGE_KEY = 'velmora_language';
// The four keyed attributes of the layout, and the accessible names of regions and fields that show no
// label of their own (`data-i18n-aria-label`), so that those follow the language too.
const KEYED = '[data-i18n], [data-i18n-title], [data-i18n-placeholder], [data-i18n-value], [data-i18n-aria-label]';

function storedLanguage(storage) {
  try {
    return storage ? storage.getItem(LANGUAGE_STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

export class TranslationManager {
  // `storage` is the web view's local storage; `doc` the document (absent in unit tests).
  constructor({ storage = globalThis.localStorage, doc = globalThis.document } = {}) {
    this.storage = storage;
    this.doc = doc;
    this.translations = translations;
    const saved = storedLanguage(storage);
    this.currentLanguage = saved && translations[saved] ? saved : 'en';
  }

  getCurrentLanguage() {
    return this.currentLanguage;
  }

  setLanguage(language) {
    if (!this.translations[language]) return;
    this.currentLanguage = language;
    try {
      this.storage?.setItem(LANGUAGE_STORAGE_KEY, language);
    } catch (e) {
      console.warn('Nie udało się zapisać języka:', e);
    }
    if (this.doc) this.doc.documentElement.lang = language;
    this.translateAll();
  }

  // The current language's text, else the English one, else the fallback, else the key.
  get(key, fallback = '') {
    const own = this.translations[this.currentLanguage]?.[key];
    if (own) return own;
    const english = this.translations.en[key];
    if (english) return english;
    return fallback || key;
  }

  applyKeys(el) {
    const d = el.dataset;
    if (d.i18n) el.textContent = this.get(d.i18n);
    if (d.i18nPlaceholder) el.setAttribute('placeholder', this.get(d.i18nPlaceholder));
    if (d.i18nTitle) el.setAttribute('title', this.get(d.i18nTitle));
    if (d.i18nValue && (el.tagName === 'INPUT' || el.tagName === 'BUTTON')) el.value = this.get(d.i18nValue);
    if (d.i18nAriaLabel) el.setAttribute('aria-label', this.get(d.i18nAriaLabel));
  }

  // The element and every keyed element below it.
  translate(element) {
    if (element.matches?.(KEYED)) this.applyKeys(element);
    for (const el of element.querySelectorAll(KEYED)) this.applyKeys(el);
  }

  translateAll() {
    if (!this.doc) return;
    this.doc.documentElement.lang = this.currentLanguage;
    for (const el of this.doc.querySelectorAll(KEYED)) this.applyKeys(el);
    this.doc.dispatchEvent(new CustomEvent('languageChanged', { detail: { language: this.currentLanguage } }));
  }
}
