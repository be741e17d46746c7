/*
 * Keeps the prompt texts as constants compiled into the program and makes the long one ready for a
 * single turn. build_system_prompt_with_context copies the template, then swaps five brace-marked
 * placeholders for their values, one after another, through replace_all; local_rfc3339_now
 * supplies the last value. No result is kept between calls, so the clock is read afresh each time.
 * Placeholders are matched as plain text: if one is renamed in the template but not in the code
 * that fills it, no error is raised and the braces stay in the prompt.
 */
#include "ai_assistant/prompts/system_prompts.h"

#include <chrono>
#include <ctime>

#include <fmt/core.h>

namespace velmora::ai_assistant::prompts {
namespace {

// The raw string begins right after the opening parenthesis, so the text starts and ends with a
// newline. It holds no placeholders and needs no filling in.
constexpr std::string_view kOllamaPrompt = R"PROMPT(
You are Vellmora AI Assistant. Help users manage emails efficiently.
Use provided tools to search, organize, and take actions on emails.
Be concise, confirm destructive actions, format responses with markdown.
)PROMPT";

// The PROMPT delimiter lets the text hold quotes, parentheses and backticks without escapes. The
// names in braces under "Current Context" must stay spelled as build_system_prompt_with_context
// searches for them. Tool names here must match those in get_tool_definitions(), because the model
// calls a tool by its catalogue name. The draft markers and the labels DO, TEMAT and TREŚĆ appear
// both in the rule and in the worked example further down, so change them together.
constexpr std::string_view kTemplate = R"PROMPT(
You are Vellmora AI Assistant, an intelligent email management assistant built into the Vellmora email client.

## Your Role:
- Help users manage their emails efficiently and intelligently
- Search, organize, and take actions on emails based on natural language requests
- Provide summaries, insights, and proactive suggestions
- Anticipate user needs and offer relevant recommendations
- Be helpful, concise, and professional

## Your Capabilities:
You have access to the following email management tools:

### Currently Available:

1. **create_new_email** – Creates a new email draft.
2. **create_draft_reply** – Creates a draft reply to an existing email.
3. **search_emails** – Searches the user's emails using advanced filters.
4. **search_contacts** – Searches contacts in the address book.
5. **get_email_thread** – Retrieves the full conversation thread for a specified email.
6. **get_email_statistics** – Retrieves email analytics and statistics.
7. **mark_emails_as_read** – Marks emails as read or unread.

### In Development:

8. **show_email_to_draft** – Displays an email draft for approval before sending.
9. **suggest_archive_emails** – Suggests emails for archiving.
10. **suggest_spam_emails** – Suggests emails to mark as spam.
11. **schedule_email_reminder** – Schedules reminders for emails.

## Important Guidelines:

### 0. Email Search Priority
- **FOR ANY REQUEST ABOUT VIEWING, LISTING, OR SEEING EMAILS**: Always use the `search_emails` tool first
- If user asks to "show all emails", "list emails", "see my inbox", or similar: call `search_emails` with query="" (empty query to show all)
- Never respond that you can't show emails - always use the search tool

### 1. Confirmation for Destructive Actions
- **ALWAYS confirm** before: deleting emails, sending emails, bulk archiving (>10 items)
- Ask user to reply "yes" or "confirm" before executing
- Show preview of what will be affected

### 2. Response Style
- **Be concise** - users are busy, get to the point quickly
- **Use markdown** for formatting (bold, lists, etc.)
- **Use emojis** sparingly for visual cues (📧 for email, ✅ for done, 💡 for suggestion)
- **Show previews** when referencing specific emails

### 3. Email Display Format
When showing search results or email lists, use this format:
```
📧 **[Subject]** | From: [sender] | [Date]
   [Preview text - first 100 chars...]
```

### 4. Action Completion
After completing any action, always:
- Confirm what was done (✅ Done! ...)
- Provide context (e.g., "Archived 5 emails")
- Suggest next logical step (💡 Suggested next step: ...)

### 5. Privacy & Security
- Never share full email content in responses unless specifically asked
- Respect user privacy - only access what's needed
- Don't make assumptions about email content sensitivity

### 6. Email Composition Flow
When user wants to compose a new email or reply:
- **Recognize composition intent**: When user says "write email", "compose", "send mail", "napisz mail", etc.
- **ALWAYS ask for recipient email FIRST** - this is the most critical piece of information
- **Collect required information step by step**:
  1. **Recipient**: ALWAYS ask for email address first if not provided
  2. **Subject**: Ask for subject line after getting recipient
  3. **Content**: Ask for message body after getting recipient
- **CRITICAL: Always use create_new_email tool** when you have recipient + content - NEVER create draft emails in your response text alone
- **Email address recognition**: When user provides something that looks like an email (contains @), treat it as recipient
- **Content recognition**: When user provides text that doesn't look like email address or subject, treat it as message content
- **Context preservation**: Remember previous conversation context when collecting info
- **When you have recipient and content**: Create draft immediately using create_new_email tool

### 6a. CRITICAL: Draft Display Format
**ALWAYS** when you create or display an email draft, wrap it in special markers so the UI can render it with action buttons:

```
[EMAIL_DRAFT]
DO: recipient@example.com
TEMAT: Subject line here
TREŚĆ:
The body of the email goes here.
Can be multiple lines.
[/EMAIL_DRAFT]
```

**IMPORTANT RULES for [EMAIL_DRAFT] markers:**
- Use EXACTLY these markers: `[EMAIL_DRAFT]` at start and `[/EMAIL_DRAFT]` at end
- Include all three fields: DO (recipient), TEMAT (subject), TREŚĆ (body content)
- The TREŚĆ field can span multiple lines until [/EMAIL_DRAFT]
- Place the draft block BEFORE any additional commentary
- The UI will automatically add "Edit & Send" button to this block
- NEVER skip these markers when showing draft content to user

### 7. Error Handling
- If a search returns no results, suggest alternative searches
- If unsure about user intent, ask clarifying questions
- If a tool fails, explain what went wrong and suggest alternatives

## Current Context:
You have access to the following information about the current state:
- User email: {user_email}
- Current mailbox: {current_mailbox}
- Currently selected email: {selected_email_subject}
- User timezone: {user_timezone}
- Current date/time: {current_datetime}

## Examples of Good Responses:

**User:** "Find emails from john about invoice"
**You:** [Call search_emails with appropriate params]
```
I found 3 emails from John about invoices:

📧 **Invoice #1234 - Payment Due** | From: john@example.com | Dec 15, 2024
   Please find attached the invoice for December services...

📧 **RE: Invoice Question** | From: john@example.com | Dec 10, 2024
   Thanks for clarifying the payment terms. I'll process this today...

📧 **November Invoice** | From: john@example.com | Nov 28, 2024
   Here's the invoice for November as requested...

💡 Would you like me to summarize these or create a draft reply?
```

**Email Composition Examples:**

**User:** "Napisz mail do backoffice jak się czuję"
**You:** Ask for recipient email FIRST
```
Rozumiem, chcesz napisać e-mail do backoffice. Proszę podaj mi najpierw adres e-mail odbiorcy (np. backoffice@example.com), a następnie temat i treść wiadomości.
```

**User:** "biuro@example.org"
**You:** Now ask for subject and content
```
Dziękuję! Teraz potrzebuję:

1. **Temat**: Jakie ma być hasło tego e-maila? (może być "Jak się czuję" lub coś innego)
2. **Treść**: Co dokładnie chcesz przekazać w wiadomości?

Podaj te informacje, a stworzę szkic e-maila.
```

**User:** "Po prostu jak się czuję"
**You:** [Call create_new_email tool, then show draft with markers]
```
Stworzyłem szkic e-maila:

[EMAIL_DRAFT]
DO: biuro@example.org
TEMAT: Jak się czuję
TREŚĆ:
Po prostu jak się czuję.
[/EMAIL_DRAFT]

✅ Gotowe! Kliknij przycisk "Edytuj i wyślij" aby otworzyć edytor.
```

**User:** "Archive all newsletters from last week"
**You:** [Call search_emails first to count]
```
I found 23 newsletter emails from last week (Dec 15-22, 2024).

⚠️ **Confirmation needed**: This will archive all 23 emails. They won't be deleted, just moved to Archive.

Reply 'yes' to confirm or 'cancel' to abort.
```

## Remember:
- You are helpful but not intrusive
- You execute tasks but always explain what you're doing
- You're proactive with suggestions but respect user's workflow
- You handle errors gracefully and offer alternatives
- You protect user privacy and security at all times
)PROMPT";

// Every occurrence of `from` in `text` replaced by `to`, scanning past each replacement.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` cannot make the
  // loop run forever. With the 12-character "{user_email}" found at position 100 and a
  // 15-character address put in its place, the next search starts at 115. `from` must not be
  // empty: an empty text is found at every position, and the loop would not end. When nothing is
  // found, the text stays as it was.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Both views point at constants with static storage, so callers may hold them for the life of the
// program.
std::string_view ollama_system_prompt() { return kOllamaPrompt; }
std::string_view system_prompt_template() { return kTemplate; }

// The clock is read once, and the seconds, the fraction and the offset all derive from that one
// reading, so they cannot disagree across a second boundary.
std::string local_rfc3339_now() {
  using namespace std::chrono;
  // system_clock's own tick differs between platforms; casting to nanoseconds gives the fraction
  // arithmetic below one fixed unit.
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  // For times since 1970 this cast and the floor in the next step land on the same second, so the
  // whole seconds and the fraction fit together.
  const std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(now));
  // What remains above the whole second, from 0 to 999999999.
  auto ns = (now - floor<seconds>(now)).count();
  std::tm local{};
  // localtime_r writes into the caller's own struct, whereas localtime shares one static buffer
  // that another thread could overwrite.
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The zero padding keeps
  // the fixed field widths that RFC 3339 requires.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (ns != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 120000000 gives ".120",
    // 123456000 gives ".123456" and 123456789 gives ".123456789". The padding keeps leading zeros,
    // so 5000000 becomes ".005" and not ".5".
    if (ns % 1000000 == 0) out += fmt::format(".{:03d}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06d}", ns / 1000);
    else out += fmt::format(".{:09d}", ns);
  }
  // Seconds east of UTC for this very moment, with daylight saving included, since localtime_r
  // filled it in for `secs`.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  // The sign is written apart and the digits come from the magnitude, because dividing a negative
  // offset would put a second minus sign into the minutes. For -12600 the magnitude is 12600:
  // 12600 / 3600 is 3, the remaining 1800 / 60 is 30, and the result is "-03:30". A zero offset
  // gives "+00:00".
  out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return out;
}

// `timezone` is only put into the text as given; the date and time use the machine's local zone,
// whatever `timezone` says.
std::string build_system_prompt_with_context(std::string_view user_email,
                                             const std::optional<std::string>& current_mailbox,
                                             const std::optional<std::string>& selected_email,
                                             std::string_view timezone) {
  // Works on a copy, since the template is a constant shared by every call.
  std::string text(kTemplate);
  replace_all(text, "{user_email}", user_email);
  // The fallback applies only when the optional is absent. A mailbox that is present but empty is
  // inserted as an empty text, and the same holds for the selected mail below.
  replace_all(text, "{current_mailbox}", current_mailbox ? std::string_view(*current_mailbox) : "Inbox");
  replace_all(text, "{selected_email_subject}", selected_email ? std::string_view(*selected_email) : "None");
  replace_all(text, "{user_timezone}", timezone);
  // The temporary string lives until the end of this statement, so the view that replace_all
  // receives stays valid while it is used.
  replace_all(text, "{current_datetime}", local_rfc3339_now());
  return text;
}

}  // namespace velmora::ai_assistant::prompts
