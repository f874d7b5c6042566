# bench_soak drives the devhost (a child process) against the provider
# simulator (in-process) and watches the devhost's resources.
if(NOT TARGET PkgConfig::VELKOR_HTTPLIB)
  pkg_check_modules(VELKOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_sources(bench_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests/desktop/child_process.cpp)
target_include_directories(bench_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_soak PRIVATE VELKOR_DEVHOST_PATH="$<TARGET_FILE:velkor-devhost>")
target_link_libraries(bench_soak PRIVATE velkor_provider_sim PkgConfig::VELKOR_HTTPLIB)
add_dependencies(bench_soak velkor-devhost)
