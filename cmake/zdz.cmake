# Shared rules for the tree's own targets: warnings as errors on our code only.
set(ZDZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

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
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
