/*
 * Runs one assistant turn, the conversation commands and the storing of the OpenAI key, with the
 * user's store opened anew for each call. A turn goes from the stored configuration to provider,
 * model and endpoint, then to the key if the provider needs one, and with these and a context to
 * the orchestrator, whose reply becomes JSON. The conversation commands share one opening, which
 * hands their body a connection with the tables set up. Failures come back as texts in the Result,
 * and a turn also turns exceptions from its connection or the orchestrator into such a text.
 */
#include "ai_assistant/assistant_commands.h"

#include <exception>

#include <fmt/core.h>

#include "ai_assistant/ai_assistant_texts.h"
#include "ai_assistant/memory.h"
#include "common/clock_text.h"
#include "common/log.h"
#include "database/database.h"
#include "database/sql.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// A value of the wrong type reads like a missing one, so both fall to the same default:
// {"ai_provider": 5} gives "openai" just as {} does.
std::optional<std::string> text_at(const json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first configured model of `provider`, in byte order of the names, with its endpoint.
std::optional<std::pair<std::string, std::optional<std::string>>> first_model_of(const json& models,
                                                                                 const std::string& provider) {
  if (!models.is_object()) return std::nullopt;
  // An entry without a "provider" text never matches. For "ollama", {"gpt-4o": {"provider":
  // "openai"}, "llama3": {"provider": "ollama"}} gives "llama3" and no endpoint.
  for (auto it = models.begin(); it != models.end(); ++it)  // keys come in byte order
    if (text_at(it.value(), "provider") == provider) return std::make_pair(it.key(), text_at(it.value(), "endpoint"));
  return std::nullopt;
}

// The address the user writes from: the account the user id was made from, else the first account.
std::string account_address(DatabaseManager& db) {
  auto accounts = db.get_accounts();
  // A failed read and an empty list are treated alike: the user id stands in for the address.
  if (!accounts || accounts->empty()) return db.user_id();
  // The id is compared with the sanitized form of each address, but the address is returned as the
  // account holds it.
  for (const auto& a : *accounts)
    if (sanitize_user_id(a.email) == db.user_id()) return a.email;
  return accounts->front().email;
}

// The opening of every conversation command: the store of the current user, its connection held for
// the whole command, the conversation tables set up.
template <class Op>
auto with_conversations(const AssistantEnv& env, const Text& init_error, Op&& op) -> decltype(op(nullptr)) {
  // The early failures convert to the Result type that `op` declares. Each body therefore spells
  // out its return type: with both `fail(...)` and a value returned, it could not be deduced.
  auto db = DatabaseManager::open(env.paths, env.user_id);
  if (!db) return fail(db.error());
  auto conn = db->get_connection();
  // A parameter is no constant expression, so this format string can only be checked at run time.
  // The bodies below name their texts directly and need no fmt::runtime.
  if (auto r = ConversationDb::init_tables(conn.get()); !r) return fail(fmt::format(fmt::runtime(init_error.pl), r.error()));
  // The body gets the bare handle, which must not be kept after it returns, since `conn` ends with
  // this function.
  return op(conn.get());
}

}  // namespace

bool is_openai_model_name(std::string_view model) {
  if (model.starts_with("ollama-")) return false;
  if (model.starts_with("gpt-") || model.starts_with("chatgpt-")) return true;
  // The length test comes first, so "o" alone ends here before model[1] is read. "o3-mini" passes;
  // "olmo" fails because 'l' is no digit.
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

Result<AssistantSettings> resolve_assistant_settings(const std::optional<std::string>& config_value) {
  json config;
  if (config_value) {
    // The `false` turns exceptions off: text that is no JSON comes back as a discarded value,
    // which the next line makes null so that the checks below see a configuration without content.
    config = json::parse(*config_value, nullptr, false);
    if (config.is_discarded()) config = nullptr;
  }
  const json empty = json::object();
  // The `contains` test must precede the lookup, because operator[] on a non-const object would
  // insert a missing key. Both branches are lvalues, so the reference binds without a copy, and
  // `empty` has to live as long as `settings` and `models`.
  const json& settings = config.is_object() && config.contains("settings") ? config["settings"] : empty;
  const json& models = config.is_object() && config.contains("models") ? config["models"] : empty;

  AssistantSettings out;
  out.provider = text_at(settings, "ai_provider").value_or("openai");
  out.model = text_at(config, "default_model").value_or("gpt-4o-mini");
  if (models.is_object())
    if (auto it = models.find(out.model); it != models.end()) out.endpoint = text_at(*it, "endpoint");

  // Provider and default model are stored apart and can disagree. With "openai", default "llama3"
  // and the models "gpt-4o" (openai) and "llama3" (ollama), the result is "gpt-4o" with that
  // entry's endpoint. A provider other than the two handled here keeps its model and endpoint as
  // read.
  if (out.provider == "openai" && !is_openai_model_name(out.model)) {
    if (auto first = first_model_of(models, "openai")) {
      // Name and endpoint change together. If the new entry has no endpoint, the one read for the
      // rejected model is cleared and not carried over.
      out.model = std::move(first->first);
      out.endpoint = std::move(first->second);
    } else {
      // The endpoint is set here too, otherwise the one of the rejected model would stay beside
      // the default name.
      out.model = "gpt-4o-mini";
      out.endpoint = std::string(kDefaultOpenAIUrl);
    }
  } else if (out.provider == "ollama" && is_openai_model_name(out.model)) {
    // An Ollama server knows no OpenAI model: it would only answer "model not found".
    auto first = first_model_of(models, "ollama");
    if (!first) return fail("No Ollama model is configured: choose an Ollama model in the AI settings");
    out.model = std::move(first->first);
    out.endpoint = std::move(first->second);
  }
  return out;
}

Result<json> ask_ai_assistant(const AssistantEnv& env, const std::string& conversation_id,
                              const std::string& user_message, const std::optional<std::string>& current_mail_id) {
  auto db = DatabaseManager::open(env.paths, env.user_id);
  if (!db) return fail(db.error());

  std::optional<std::string> config_value;
  // A failed read and an absent row both leave `config_value` empty, so the turn goes on with the
  // default provider and model.
  if (auto row = db->get_config("ai_models_config"); row && *row) config_value = (*row)->value;
  auto settings = resolve_assistant_settings(config_value);
  if (!settings) return fail(settings.error());

  OpenAIConfig config;
  config.provider = settings->provider;
  if (config.provider == "openai") {
    // The key is read for "openai" alone, so a turn with another provider works without one. The
    // reader is tested first because calling an empty std::function throws, and this line is
    // outside the try block below.
    auto key = env.read_openai_key ? env.read_openai_key() : Result<std::string>(fail("OpenAI API key not configured"));
    if (!key) return fail(key.error());
    config.api_key = std::move(*key);
  }
  config.model = std::move(settings->model);
  config.base_url = std::move(settings->endpoint);
  config.max_tokens = 2000;
  config.temperature = 0.7f;
  config.limits = env.limits;

  AIContext context = AIContext::new_(account_address(*db));
  // Read from `config` before it is moved into the orchestrator. ContextBuilder picks the system
  // prompt by this value.
  context.provider = config.provider;
  context.current_mailbox = "INBOX";
  context.selected_email = current_mail_id;

  try {
    // The turn works on this store's own connection, held for the whole turn: the store opened it with
    // the user's key and checked the key, so a wrong key has failed above, before any request.
    auto conn = db->get_connection();
    Orchestrator orchestrator(conn.get(), std::move(config));
    auto reply = orchestrator.handle_message(conversation_id, user_message, context);
    if (!reply) return fail("AI Assistant error: " + reply.error());
    // The turn has already run at this point. A reply that cannot be converted gives an empty
    // object; without this inner catch the outer one would report the whole turn as failed.
    try {
      return json(*reply);
    } catch (const json::exception&) {
      return json::object();
    }
  } catch (const std::exception& e) {
    return fail(std::string("Task join error: ") + e.what());
  }
}

Result<void> create_ai_conversation(const AssistantEnv& env, const std::string& conversation_id,
                                    const std::string& user_email, const std::optional<std::string>& title) {
  return with_conversations(env, ai_assistant_texts::kInitConversationTables, [&](sqlite3* db) -> Result<void> {
    auto existing = ConversationDb::get_conversation(db, conversation_id);
    if (!existing) return fail(fmt::format(ai_assistant_texts::kCheckConversation.pl, existing.error()));
    // A known id ends here as a success, and the address and title passed in this call are not
    // used.
    if (*existing) return {};
    // Two first calls at once both succeed: the later one finds the row made by the other.
    auto inserted = ConversationDb::insert_conversation_if_absent(db, conversation_id, user_email, title);
    if (!inserted) return fail(fmt::format(ai_assistant_texts::kCreateConversation.pl, inserted.error()));
    return {};
  });
}

Result<void> save_ai_message(const AssistantEnv& env, const std::string& conversation_id, const std::string& role,
                             const std::string& content) {
  return with_conversations(env, ai_assistant_texts::kInitTables, [&](sqlite3* db) -> Result<void> {
    auto loaded = ConversationMemory::load_from_db(db, conversation_id);
    // When nothing can be loaded, the message goes into a new memory under the same id, so the
    // first message of a conversation takes the same path as later ones.
    ConversationMemory memory = loaded ? std::move(*loaded) : ConversationMemory(conversation_id);
    // The match is exact: any other text, such as "Assistant" or "function", is stored as a user
    // message.
    const MessageRole r = role == "assistant" ? MessageRole::kAssistant
                          : role == "system"  ? MessageRole::kSystem
                                              : MessageRole::kUser;
    memory.add_message_with_debug(r, content, std::nullopt);
    if (auto saved = memory.save_to_db(db); !saved) return fail(fmt::format(ai_assistant_texts::kSaveMessage.pl, saved.error()));
    return {};
  });
}

Result<nlohmann::ordered_json> get_ai_conversation_history(const AssistantEnv& env,
                                                           const std::string& conversation_id) {
  return with_conversations(env, ai_assistant_texts::kInitTables, [&](sqlite3* db) -> Result<nlohmann::ordered_json> {
    auto memory = ConversationMemory::load_from_db(db, conversation_id);
    if (!memory) return fail(fmt::format(ai_assistant_texts::kLoadHistory.pl, memory.error()));
    // ordered_json keeps keys in the order of insertion, where plain json sorts them. Starting
    // from array() makes a conversation without messages "[]" and not "null".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : memory->messages()) list.push_back(to_ordered_json(m));
    return list;
  });
}

Result<json> get_ai_conversations_list(const AssistantEnv& env) {
  return with_conversations(env, ai_assistant_texts::kInitTables, [&](sqlite3* db) -> Result<json> {
    auto list = ConversationDb::get_conversations_list(db, env.user_id);
    if (!list) return fail(fmt::format(ai_assistant_texts::kListConversations.pl, list.error()));
    return json(std::move(*list));
  });
}

Result<void> delete_ai_conversation(const AssistantEnv& env, const std::string& conversation_id) {
  return with_conversations(env, ai_assistant_texts::kInitTables, [&](sqlite3* db) -> Result<void> {
    if (auto r = ConversationDb::delete_conversation(db, conversation_id); !r)
      return fail(fmt::format(ai_assistant_texts::kDeleteConversation.pl, r.error()));
    return {};
  });
}

Result<void> set_openai_api_key(const AssistantEnv& env, const std::string& api_key) {
  // The log gets the length of the key, not its text; keep it so when changing these messages.
  log::info("DEBUG: Setting OpenAI API key for user_id: {}, key length: {}", env.user_id.value_or("<brak>"),
            api_key.size());
  auto db = DatabaseManager::open(env.paths, env.user_id);
  if (!db) return fail(db.error());
  // Declared before the transaction and the statements, so it is destroyed after them and they
  // never outlive their connection.
  auto conn = db->get_connection();
  sqlite3* h = conn.get();

  // Update and insert in one transaction: two first calls at once then both succeed, the later one
  // updating the row that the earlier one made.
  auto tx = sql::Transaction::begin(h);
  if (!tx) {
    log::info("DEBUG: Failed to update API key: {}", tx.error());
    return fail("Failed to update API key: " + tx.error());
  }
  auto update = sql::Stmt::prepare(h, "UPDATE config SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = 'openai_api_key'");
  // Each step runs only if the one before succeeded, so `updated` ends up with the first error, be
  // it from prepare, bind or exec, and one check covers all three.
  Result<void> updated = update ? update->bind(1, api_key) : Result<void>(fail(update.error()));
  if (updated) updated = update->exec();
  if (!updated) {
    log::info("DEBUG: Failed to update API key: {}", updated.error());
    return fail("Failed to update API key: " + updated.error());
  }
  // SQLite reports the rows of the latest finished write on this connection, so this must be read
  // before the INSERT. A matched row counts even if its value stays the same: storing an equal key
  // again gives 1, not 0.
  const auto changed = sqlite3_changes64(h);
  log::info("DEBUG: UPDATE affected {} rows", changed);
  if (changed > 0) {
    if (auto r = tx->commit(); !r) {
      log::info("DEBUG: Failed to update API key: {}", r.error());
      return fail("Failed to update API key: " + r.error());
    }
    log::info("DEBUG: API key updated successfully");
    return {};
  }

  // Reached only when the UPDATE matched no row. The transaction is still open, so the check and
  // the INSERT belong together.
  const std::string id = new_uuid_v4();
  log::info("DEBUG: Inserting new API key with id: {}", id);
  auto insert = sql::Stmt::prepare(h, "INSERT INTO config (id, key, value) VALUES (?, 'openai_api_key', ?)");
  Result<void> inserted = insert ? insert->bind(1, id) : Result<void>(fail(insert.error()));
  if (inserted) inserted = insert->bind(2, api_key);
  if (inserted) inserted = insert->exec();
  // The commit is the last link of the chain: if it fails, the caller gets the insert error and
  // not a success.
  if (inserted) inserted = tx->commit();
  if (!inserted) {
    log::info("DEBUG: Failed to insert API key: {}", inserted.error());
    return fail("Failed to insert API key: " + inserted.error());
  }
  log::info("DEBUG: API key inserted successfully");
  return {};
}

}  // namespace velmora::ai_assistant
