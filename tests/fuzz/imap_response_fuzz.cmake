# The IMAP response fuzzer. libFuzzer needs clang; libstdc++ 12's std::expected needs a clang that reports
# C++20 concepts in full, which clang 16 has in all but its feature macro, so the macro is raised here.
# Built only when such a clang is present; its test runs it for a fixed time over the seed corpus.
find_program(VELMORA_FUZZ_CXX NAMES clang++-19 clang++-18 clang++-17 clang++-16)
if(VELMORA_FUZZ_CXX)
  set(imap_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/imap_response_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(imap_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/imap_response_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/connect/imap_response.cpp)
  add_custom_command(
    OUTPUT ${imap_fuzz_bin}
    COMMAND ${VELMORA_FUZZ_CXX} -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
      -I${PROJECT_SOURCE_DIR}/src ${imap_fuzz_sources} -o ${imap_fuzz_bin}
    DEPENDS ${imap_fuzz_sources}
      ${PROJECT_SOURCE_DIR}/src/connect/imap_response.h
      ${PROJECT_SOURCE_DIR}/src/connect/imap_limits.h
      ${PROJECT_SOURCE_DIR}/src/common/result.h
    COMMENT "Building the IMAP response fuzzer with ${VELMORA_FUZZ_CXX}")
  add_custom_target(imap_response_fuzz ALL DEPENDS ${imap_fuzz_bin})
  # New inputs go into a corpus in the build tree; the seeds in the source tree are only read.
  set(imap_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus-imap)
  file(MAKE_DIRECTORY ${imap_fuzz_work})
  add_test(NAME imap_response_fuzz
    COMMAND ${imap_fuzz_bin} -max_total_time=20 -max_len=8192 -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 ${imap_fuzz_work} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/imap)
  set_tests_properties(imap_response_fuzz PROPERTIES TIMEOUT 120)
else()
  message(STATUS "No clang++ 16 or newer: the IMAP response fuzzer is not built")
endif()
