# libFuzzer target of the media packages; included by fuzz/CMakeLists.txt.
add_executable(media_package_fuzz ${CMAKE_CURRENT_LIST_DIR}/media_package_fuzz.cpp)
target_include_directories(media_package_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(media_package_fuzz PRIVATE ${ZDZ_WARNINGS} ${ZDZ_FUZZ_FLAGS})
target_link_options(media_package_fuzz PRIVATE ${ZDZ_FUZZ_FLAGS})
target_link_libraries(media_package_fuzz PRIVATE zdz_media zdz_core)

# The ZIP central directory and member layout check; seeds in seeds/media_package.
add_executable(zip_directory_fuzz ${CMAKE_CURRENT_LIST_DIR}/zip_directory_fuzz.cpp)
target_include_directories(zip_directory_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(zip_directory_fuzz PRIVATE ${ZDZ_WARNINGS} ${ZDZ_FUZZ_FLAGS})
target_link_options(zip_directory_fuzz PRIVATE ${ZDZ_FUZZ_FLAGS})
target_link_libraries(zip_directory_fuzz PRIVATE zdz_core)
