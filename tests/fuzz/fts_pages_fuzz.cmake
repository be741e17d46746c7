# The full-text index fuzzer: the reader of the index's pages (src/database/search/fts_postings.cpp) over
# any structure record and segment pages, seeded from real FTS5 indexes that fts_pages_seeds writes at
# build time. Built with the clang the IMAP fuzzer found (imap_response_fuzz.cmake, included first),
# against the reader's own source and the system's SQLite; its test runs it for a fixed time.
if(VELMORA_FUZZ_CXX)
  set(fts_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(fts_fuzz_bin ${fts_fuzz_dir}/fts_pages_fuzz)
  set(fts_seeds_bin ${fts_fuzz_dir}/fts_pages_seeds)
  set(fts_seeds ${fts_fuzz_dir}/seeds-fts)
  set(fts_fuzz_flags -std=c++2b -g -O1 -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
    -I${PROJECT_SOURCE_DIR}/src -I${CMAKE_CURRENT_SOURCE_DIR})
  set(fts_fuzz_headers
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fts_pages_input.h
    ${PROJECT_SOURCE_DIR}/src/database/search/fts_postings.h
    ${PROJECT_SOURCE_DIR}/src/database/search/fts_varint.h
    ${PROJECT_SOURCE_DIR}/src/database/search/mail_index.h
    ${PROJECT_SOURCE_DIR}/src/database/cipher_vfs.h
    ${PROJECT_SOURCE_DIR}/src/database/sql.h
    ${PROJECT_SOURCE_DIR}/src/common/result.h)
  set(fts_fuzz_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fts_pages_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/database/search/fts_postings.cpp)
  add_custom_command(
    OUTPUT ${fts_fuzz_bin}
    COMMAND ${VELMORA_FUZZ_CXX} ${fts_fuzz_flags} -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      ${fts_fuzz_sources} -o ${fts_fuzz_bin} -lsqlite3
    DEPENDS ${fts_fuzz_sources} ${fts_fuzz_headers}
    COMMENT "Building the full-text index fuzzer with ${VELMORA_FUZZ_CXX}")
  add_custom_command(
    OUTPUT ${fts_seeds_bin}
    COMMAND ${VELMORA_FUZZ_CXX} ${fts_fuzz_flags} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fts_pages_seeds.cpp
      -o ${fts_seeds_bin} -lsqlite3
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fts_pages_seeds.cpp ${fts_fuzz_headers}
    COMMENT "Building the full-text index fuzzer's seed writer")
  # The seeds are made again with the writer, so they always come from this SQLite's own indexes.
  add_custom_command(
    OUTPUT ${fts_seeds}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${fts_seeds}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fts_seeds}
    COMMAND ${fts_seeds_bin} ${fts_seeds}
    COMMAND ${CMAKE_COMMAND} -E touch ${fts_seeds}.stamp
    DEPENDS ${fts_seeds_bin}
    COMMENT "Writing the full-text index fuzzer's seeds")
  add_custom_target(fts_pages_fuzz ALL DEPENDS ${fts_fuzz_bin} ${fts_seeds}.stamp)
  # New inputs go into a corpus in the build tree.
  set(fts_fuzz_work ${fts_fuzz_dir}/corpus-fts)
  file(MAKE_DIRECTORY ${fts_fuzz_work})
  add_test(NAME fts_pages_fuzz
    COMMAND ${fts_fuzz_bin} -max_total_time=20 -max_len=16384 -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 ${fts_fuzz_work} ${fts_seeds})
  set_tests_properties(fts_pages_fuzz PROPERTIES TIMEOUT 120)
endif()
