# libFuzzer targets of the application context; included by fuzz/CMakeLists.txt.
# The parser's sources are compiled into the target so that they carry the coverage
# instrumentation the fuzzer steers by.
add_executable(fuzz_asset_range ${CMAKE_CURRENT_LIST_DIR}/asset_range_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/context/asset_range.cpp ${PROJECT_SOURCE_DIR}/src/context/text.cpp)
target_include_directories(fuzz_asset_range PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(fuzz_asset_range PRIVATE ${ZDZ_WARNINGS} -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_asset_range PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_asset_range PRIVATE zdz_core)
