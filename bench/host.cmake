# Desktop host benchmarks: the client against a bare WebKitGTK window (built
# here from the same embedded page), both run under Xvfb. Without the GUI the
# programs only say they were skipped.
set(VELKOR_HOST_BENCHES bench_host_window bench_bridge_rtt)
if(VELKOR_GUI)
  pkg_check_modules(VELKOR_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(VELKOR_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

  add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
  target_link_libraries(bare_webview PRIVATE velkor_assets PkgConfig::VELKOR_BENCH_WEBKIT)

  foreach(b ${VELKOR_HOST_BENCHES})
    target_sources(${b} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/host_harness.cpp ${CMAKE_SOURCE_DIR}/tests/desktop/x_desktop.cpp)
    target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${b} PRIVATE
      VELKOR_CLIENT_PATH="$<TARGET_FILE:velkor-vpn>"
      VELKOR_AUTOMATION_PATH="$<TARGET_FILE:velkor-vpn-automation>"
      VELKOR_BARE_WEBVIEW_PATH="$<TARGET_FILE:bare_webview>")
    add_dependencies(${b} velkor-vpn velkor-vpn-automation bare_webview)
  endforeach()
  target_link_libraries(bench_bridge_rtt PRIVATE PkgConfig::VELKOR_BENCH_HTTPLIB)
endif()
