# The MIME fuzzer: header decoding, readable content, attachments and images over any bytes, seeded from the
# test messages in tests/fixtures/mime/. Built with the clang the IMAP fuzzer found (imap_response_fuzz.cmake,
# included first), against the parser's own sources and GMime; its test runs it for a fixed time.
if(VELMORA_FUZZ_CXX)
  pkg_check_modules(FUZZ_GMIME REQUIRED gmime-3.0)
  pkg_check_modules(FUZZ_ICU REQUIRED icu-uc)
  set(mime_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/mime_fuzz)
  file(GLOB mime_fuzz_parser_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/parsermime/*.cpp)
  file(GLOB mime_fuzz_parser_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/parsermime/*.h)
  set(mime_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mime_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quiet_log.cpp
    ${mime_fuzz_parser_sources}
    ${PROJECT_SOURCE_DIR}/src/common/base64.cpp
    ${PROJECT_SOURCE_DIR}/src/common/json_writer.cpp
    ${PROJECT_SOURCE_DIR}/src/common/utf8.cpp)
  add_custom_command(
    OUTPUT ${mime_fuzz_bin}
    COMMAND ${VELMORA_FUZZ_CXX} -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
      -I${PROJECT_SOURCE_DIR}/src ${FUZZ_GMIME_CFLAGS} ${FUZZ_ICU_CFLAGS} ${mime_fuzz_sources} -o ${mime_fuzz_bin}
      ${FUZZ_GMIME_LDFLAGS} ${FUZZ_ICU_LDFLAGS} -lfmt
    DEPENDS ${mime_fuzz_sources} ${mime_fuzz_parser_headers}
      ${PROJECT_SOURCE_DIR}/src/common/base64.h
      ${PROJECT_SOURCE_DIR}/src/common/json_writer.h
      ${PROJECT_SOURCE_DIR}/src/common/log.h
      ${PROJECT_SOURCE_DIR}/src/common/result.h
      ${PROJECT_SOURCE_DIR}/src/common/utf8.h
    COMMENT "Building the MIME fuzzer with ${VELMORA_FUZZ_CXX}")
  add_custom_target(mime_fuzz ALL DEPENDS ${mime_fuzz_bin})
  # New inputs go into a corpus in the build tree; the fixture messages are only read.
  set(mime_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus-mime)
  file(MAKE_DIRECTORY ${mime_fuzz_work})
  add_test(NAME mime_fuzz
    COMMAND ${mime_fuzz_bin} -max_total_time=20 -max_len=16384 -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 ${mime_fuzz_work} ${PROJECT_SOURCE_DIR}/tests/fixtures/mime)
  set_tests_properties(mime_fuzz PROPERTIES TIMEOUT 120)
endif()
