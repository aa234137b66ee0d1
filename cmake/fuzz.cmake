# libFuzzer harnesses for every parser of outside input (the fuzz preset, clang only).
# Each harness is a CTest test that runs for QN_FUZZ_SECONDS from its seed corpus in
# tests/fuzz/corpus/<name>; what it learns goes to build/fuzz/corpus/<name>, and a crash or
# broken invariant leaves its input in build/fuzz/crashes/ (copy it into the seed corpus once
# the fault is fixed, so it is run for ever after).
enable_testing()
set(QN_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz harness runs under ctest")
set(QN_FUZZ_HARNESSES config line_reader file_name session http received_list status_request
  media)

foreach(name ${QN_FUZZ_HARNESSES})
  add_executable(fuzz_${name} tests/fuzz/${name}_fuzz.cc tests/fuzz/fuzz_world.cc)
  target_include_directories(fuzz_${name} PRIVATE tests/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE qn_host qn_warnings)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work} ${CMAKE_BINARY_DIR}/crashes)
  add_test(NAME fuzz.${name}
    COMMAND fuzz_${name} -max_total_time=${QN_FUZZ_SECONDS} -timeout=25 -rss_limit_mb=2048
      -max_len=8192 -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/crashes/${name}-
      ${work} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
