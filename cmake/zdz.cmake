# Shared rules for the tree's own targets. Warnings become errors only when ZDZ_WERROR asks
# (the presets, and so the tests and CI, do), so a newer compiler's new warning never
# breaks a plain configure.
set(ZDZ_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(ZDZ_WERROR)
  list(APPEND ZDZ_WARNINGS -Werror)
endif()
# g++ 12's optimiser reports two warnings inside std::string for ordinary code: -Wrestrict
# for `"f" + std::to_string(n)` (GCC bug 105329) and -Wmaybe-uninitialized for a
# temporary holding a string, such as `create_window(WindowConfig{})`. Neither says
# anything about our code, so optimised builds of that compiler leave them out; the test
# build (Debug, -O1) keeps both.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZDZ_WARNINGS "$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict;-Wno-maybe-uninitialized>")
endif()
# clang checks the lock annotations of core/sync; the thread-safety preset makes them errors.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZDZ_WARNINGS -Wthread-safety)
endif()

# Every test binary that carries the label `concurrency` is also a dependency of this
# target, so the ThreadSanitizer tree builds only what it runs.
add_custom_target(zdz_concurrency_tests)

# zdz_module(NAME DEPS ...): a static library of every .cpp in the calling folder
# (recursively when RECURSE is given), with the tree's include root.
function(zdz_module name)
  cmake_parse_arguments(M "RECURSE" "" "DEPS;EXCLUDE" ${ARGN})
  if(M_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ZDZ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# zdz_test(NAME DEPS ... [SOURCES ...] [LABELS ...]): one GoogleTest binary, registered
# with CTest; by default of every .cpp in the calling folder. Tests that exercise threads
# carry the label `concurrency`, which the tsan preset runs.
function(zdz_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES;LABELS" ${ARGN})
  if(T_SOURCES)
    set(srcs ${T_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${ZDZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(zdz_concurrency_tests ${name})
  endif()
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
