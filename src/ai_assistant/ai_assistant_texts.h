#pragma once
// The texts of the assistant's conversation commands (see common/text.h); the assistant's turn speaks English.
#include "common/text.h"

namespace velmora::ai_assistant_texts {

// The conversation commands.
inline constexpr Text kInitTables{"Błąd inicjalizacji tabel: {}", "Error initializing the tables: {1+}"};
inline constexpr Text kInitConversationTables{"Błąd inicjalizacji tabel konwersacji: {}",
                                              "Error initializing the conversation tables: {1+}"};
inline constexpr Text kCheckConversation{"Błąd sprawdzania konwersacji: {}", "Error checking the conversation: {1+}"};
inline constexpr Text kCreateConversation{"Błąd tworzenia konwersacji: {}", "Error creating the conversation: {1+}"};
inline constexpr Text kSaveMessage{"Błąd zapisywania wiadomości: {}", "Error saving the message: {1+}"};
inline constexpr Text kLoadHistory{"Błąd wczytywania historii: {}", "Error loading the history: {1+}"};
inline constexpr Text kListConversations{"Błąd pobierania listy rozmów: {}",
                                         "Error fetching the conversation list: {1+}"};
inline constexpr Text kDeleteConversation{"Błąd usuwania konwersacji: {}", "Error deleting the conversation: {1+}"};

// The title a conversation without one is listed with.
inline constexpr Text kUntitledConversation{"Nowa rozmowa", "New conversation"};

}  // namespace velmora::ai_assistant_texts
