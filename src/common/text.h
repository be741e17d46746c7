#pragma once
// A text the back end hands the page (a failure's text or a phrase of an answer), kept in its area's
// table (src/<area>/<area>_texts.h) with its English beside it. The back end says `pl`, always; the
// page's English mode shows `en`, through its copy of the tables (frontend/js/i18n/backend_texts.js,
// rewritten from them by scripts/backend_texts.mjs).
//
// `pl` is a fmt template: "{}" for each value. `en` numbers the values in order: "{1}" a value kept as
// it is (a name, an address, a count, a server's words), "{1+}" a text from a lower layer (a text of
// these tables itself, put into English in turn, or kept as it is), "{1;}" such texts joined by "; ",
// "{1|mailbox|mailboxes}" a count with its noun.
//
// Every Polish string literal outside the tables and the log lines fails the page's unit test
// (tests/page/unit/backend_texts.test.js) unless it names it as never shown, where it stands (never one
// inside a failure or an answer); the test also checks each English form against its Polish.
#include <string_view>

namespace velmora {

struct Text {
  std::string_view pl;
  std::string_view en;

  // The Polish before its one value, which ends it: for a text built as `lead() + value`.
  consteval std::string_view lead() const {
    if (pl.size() < 2 || pl.substr(pl.size() - 2) != "{}" || pl.find("{}") != pl.size() - 2)
      throw "a text with a lead ends with its one value";
    return pl.substr(0, pl.size() - 2);
  }
  // The phrase naming the failed step, before ": " and its one value: for helpers that add them.
  consteval std::string_view phrase() const {
    if (lead().size() < 2 || lead().substr(lead().size() - 2) != ": ") throw "a phrase is followed by \": {}\"";
    return pl.substr(0, pl.size() - 4);
  }
};

}  // namespace velmora
