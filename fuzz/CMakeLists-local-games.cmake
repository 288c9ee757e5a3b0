# libFuzzer targets of the local games; included by fuzz/CMakeLists.txt. The preset
# instruments the whole tree, so the subsystem's library carries the coverage hooks.
foreach(target local_game_range_fuzz local_game_path_fuzz local_game_readers_fuzz)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${ZDZ_WARNINGS} ${ZDZ_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${ZDZ_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE zdz_local_games zdz_core)
endforeach()
