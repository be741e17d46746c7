# The credential detector's table has one owner, the page's data file, which the page imports as it is.
# The back end reads the same text, written here into a header at configure time, so that a change to the
# file reaches both detectors; a file that is no JSON, or lacks a part the detectors read, stops the build.
set(rules_json ${PROJECT_SOURCE_DIR}/frontend/js/mail/credential_rules.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rules_json})
file(READ ${rules_json} rules)

foreach(part floor words limits key_shapes reset_wording reset_means temporary_wording url sign_in_in_url token_param
             sign_in_subject normal_form fold_letters keypad_code link_expired)
  string(JSON type ERROR_VARIABLE error TYPE "${rules}" ${part})
  if(error)
    message(FATAL_ERROR "${rules_json}: ${error}")
  endif()
endforeach()
if(rules MATCHES "\\)json\"")
  message(FATAL_ERROR "${rules_json}: the text holds the delimiter )json\"")
endif()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/generated/classify/credential_rules.h.new
"// Written by src/classify/credential_rules.cmake from frontend/js/mail/credential_rules.json: edit that file.
#pragma once
#include <string_view>

namespace velmora {
inline constexpr std::string_view kCredentialRulesJson = R\"json(${rules})json\";
}  // namespace velmora
")
file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/generated/classify/credential_rules.h.new
     ${CMAKE_CURRENT_BINARY_DIR}/generated/classify/credential_rules.h ONLY_IF_DIFFERENT)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/generated/classify/credential_rules.h.new)
