# The credential wordings and their limits have one owner, the page's data file, which the page imports as
# it is. The back end's detector reads the same table as constants written here from it at configure time,
# so that a change to the file reaches both detectors (and a malformed file stops the build).
set(rules_json ${PROJECT_SOURCE_DIR}/frontend/js/mail/credential_rules.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rules_json})
file(READ ${rules_json} rules)

# `text` as a C++ raw string literal.
function(cpp_literal out text)
  if(text MATCHES "\\)json\"")
    message(FATAL_ERROR "${rules_json}: a text holds the delimiter )json\"")
  endif()
  set(${out} "R\"json(${text})json\"" PARENT_SCOPE)
endfunction()

# The JSON text at a path of the table, checked to be a string.
function(rule_text out)
  string(JSON type TYPE "${rules}" ${ARGN})
  if(NOT type STREQUAL "STRING")
    message(FATAL_ERROR "${rules_json}: ${ARGN} is ${type}, not a text")
  endif()
  string(JSON value GET "${rules}" ${ARGN})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# "value_min_length" as "kValueMinLength".
function(constant_name out key)
  string(REPLACE "_" ";" words "${key}")
  set(name "k")
  foreach(word ${words})
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

set(cpp "// Written by src/classify/credential_rules.cmake from frontend/js/mail/credential_rules.json: edit that file.
#pragma once
#include <string_view>

namespace velmora::credential_rules {

struct Fragment {
  std::string_view name, text;
};
struct Rule {
  std::string_view reason, check, scope;
  bool case_sensitive;
  std::string_view tmpl;
};
struct Entity {
  std::string_view name;
  char32_t code;
};
struct Fold {
  char32_t from;
  char to;
};
")

# Limits: numbers as int constants, texts as string_view constants. A template names a number as
# {NAME}, the key in capitals, which the detectors fill in as they fill in fragments.
set(limit_names "")
set(limit_fills "")
string(JSON count LENGTH "${rules}" limits)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${rules}" limits ${i})
  string(JSON type TYPE "${rules}" limits ${key})
  constant_name(name ${key})
  if(type STREQUAL "NUMBER")
    string(JSON value GET "${rules}" limits ${key})
    if(NOT value MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${rules_json}: limits ${key} is ${value}, not a whole number")
    endif()
    string(APPEND cpp "inline constexpr int ${name} = ${value};\n")
    string(TOUPPER "${key}" placeholder)
    list(APPEND limit_names ${placeholder})
    string(APPEND limit_fills "    {\"${placeholder}\", \"${value}\"},\n")
  else()
    rule_text(value limits ${key})
    cpp_literal(value "${value}")
    string(APPEND cpp "inline constexpr std::string_view ${name} = ${value};\n")
  endif()
endforeach()

# Fragments, and every {NAME} of a fragment or a template checked to name one.
set(fragment_names "")
string(JSON count LENGTH "${rules}" fragments)
math(EXPR last "${count} - 1")
string(APPEND cpp "\ninline constexpr Fragment kFragments[] = {\n")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${rules}" fragments ${i})
  if(key IN_LIST limit_names)
    message(FATAL_ERROR "${rules_json}: the fragment ${key} has the name of a limit")
  endif()
  list(APPEND fragment_names ${key})
  rule_text(value fragments ${key})
  list(APPEND templates "${value}")
  cpp_literal(value "${value}")
  string(APPEND cpp "    {\"${key}\", ${value}},\n")
endforeach()
string(APPEND cpp "};\n")
string(APPEND cpp "\ninline constexpr Fragment kLimitFills[] = {\n${limit_fills}};\n")

string(JSON count LENGTH "${rules}" rules)
math(EXPR last "${count} - 1")
string(APPEND cpp "\ninline constexpr Rule kRules[] = {\n")
foreach(i RANGE ${last})
  set(fields "")
  foreach(key reason check scope)
    rule_text(value rules ${i} ${key})
    cpp_literal(value "${value}")
    string(APPEND fields "${value}, ")
  endforeach()
  string(JSON type TYPE "${rules}" rules ${i} case_sensitive)
  string(JSON case_sensitive GET "${rules}" rules ${i} case_sensitive)
  if(NOT type STREQUAL "BOOLEAN")
    message(FATAL_ERROR "${rules_json}: rules ${i} case_sensitive is ${type}, not true or false")
  elseif(case_sensitive)
    string(APPEND fields "true, ")
  else()
    string(APPEND fields "false, ")
  endif()
  rule_text(value rules ${i} template)
  list(APPEND templates "${value}")
  cpp_literal(value "${value}")
  string(APPEND cpp "    {${fields}${value}},\n")
endforeach()
string(APPEND cpp "};\n\n")

foreach(key code_subject sign_in_subject url sign_in_in_url token_param)
  rule_text(value ${key})
  list(APPEND templates "${value}")
  constant_name(name ${key})
  cpp_literal(value "${value}")
  string(APPEND cpp "inline constexpr std::string_view ${name} = ${value};\n")
endforeach()

foreach(text IN LISTS templates)
  # A Unicode property (\\p{L}) is no placeholder.
  string(REGEX MATCHALL "(\\\\[pP])?{[A-Z_]+}" placeholders "${text}")
  foreach(p ${placeholders})
    if(p MATCHES "^\\\\")
      continue()
    endif()
    string(REGEX REPLACE "[{}]" "" p "${p}")
    if(NOT p IN_LIST fragment_names AND NOT p IN_LIST limit_names)
      message(FATAL_ERROR "${rules_json}: {${p}} names no fragment and no number of the limits")
    endif()
  endforeach()
endforeach()

foreach(key stop_words notice_words)
  constant_name(name ${key})
  string(JSON count LENGTH "${rules}" ${key})
  math(EXPR last "${count} - 1")
  string(APPEND cpp "\ninline constexpr std::string_view ${name}[] = {\n")
  foreach(i RANGE ${last})
    rule_text(value ${key} ${i})
    cpp_literal(value "${value}")
    string(APPEND cpp "    ${value},\n")
  endforeach()
  string(APPEND cpp "};\n")
endforeach()

# The normal form: references and folds as code points, written in hex in the table.
function(code_point out text)
  if(NOT text MATCHES "^0x[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${rules_json}: ${text} is no code point in hex")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(JSON count LENGTH "${rules}" normal_form entities)
math(EXPR last "${count} - 1")
string(APPEND cpp "\ninline constexpr Entity kEntities[] = {\n")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${rules}" normal_form entities ${i})
  if(NOT name MATCHES "^[A-Za-z][A-Za-z0-9]*$")
    message(FATAL_ERROR "${rules_json}: ${name} is no reference name")
  endif()
  rule_text(value normal_form entities ${name})
  code_point(value "${value}")
  string(APPEND cpp "    {\"${name}\", ${value}},\n")
endforeach()
string(APPEND cpp "};\n")

string(JSON count LENGTH "${rules}" normal_form folds)
math(EXPR last "${count} - 1")
string(APPEND cpp "\ninline constexpr Fold kFolds[] = {\n")
foreach(i RANGE ${last})
  string(JSON from MEMBER "${rules}" normal_form folds ${i})
  code_point(from "${from}")
  rule_text(to normal_form folds ${from})
  if(NOT to MATCHES "^[ -~]$" OR to STREQUAL "'" OR to STREQUAL "\\")
    message(FATAL_ERROR "${rules_json}: the fold of ${from} is not one plain ASCII character")
  endif()
  string(APPEND cpp "    {${from}, '${to}'},\n")
endforeach()
string(APPEND cpp "};\n")

foreach(key block_elements cell_elements)
  constant_name(name ${key})
  string(JSON count LENGTH "${rules}" normal_form ${key})
  math(EXPR last "${count} - 1")
  string(APPEND cpp "\ninline constexpr std::string_view ${name}[] = {\n")
  foreach(i RANGE ${last})
    rule_text(value normal_form ${key} ${i})
    cpp_literal(value "${value}")
    string(APPEND cpp "    ${value},\n")
  endforeach()
  string(APPEND cpp "};\n")
endforeach()

string(APPEND cpp "\n}  // namespace velmora::credential_rules\n")

set(rules_header ${CMAKE_CURRENT_BINARY_DIR}/generated/classify/credential_rules.h)
file(WRITE ${rules_header}.new "${cpp}")
file(COPY_FILE ${rules_header}.new ${rules_header} ONLY_IF_DIFFERENT)
file(REMOVE ${rules_header}.new)
