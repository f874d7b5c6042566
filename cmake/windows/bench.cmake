# Windows benchmarks (bench/windows/bench_win_*.cpp), run under Wine by
# scripts/bench.sh and once each with --quick by scripts/test.sh. They share
# bench/util.* with the Linux ones, and the test support for the temporary
# folder and the registry key of the machine secrets.
set(VELKOR_BENCH_DIR ${CMAKE_SOURCE_DIR}/bench)
add_library(velkor_win_bench_support STATIC ${VELKOR_BENCH_DIR}/util.cpp ${VELKOR_TESTS}/support/test_support.cpp
  ${VELKOR_TESTS}/support/test_os_windows.cpp ${VELKOR_TESTS}/support/win_test_support.cpp)
target_include_directories(velkor_win_bench_support PUBLIC ${VELKOR_BENCH_DIR} ${VELKOR_TESTS})
target_link_libraries(velkor_win_bench_support PUBLIC velkor_core)

file(GLOB VELKOR_WIN_BENCH_SOURCES CONFIGURE_DEPENDS ${VELKOR_BENCH_DIR}/windows/bench_win_*.cpp)
foreach(src ${VELKOR_WIN_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE velkor_win_bench_support)
endforeach()

# The provider simulator, in-process, for the start-up check.
add_library(velkor_win_provider_sim STATIC ${CMAKE_SOURCE_DIR}/tools/provider-sim/simulator.cpp
  ${CMAKE_SOURCE_DIR}/tools/provider-sim/places.cpp)
target_include_directories(velkor_win_provider_sim PUBLIC ${CMAKE_SOURCE_DIR}/tools/provider-sim)
target_link_libraries(velkor_win_provider_sim PUBLIC velkor_core velkor_win_httplib)
target_link_libraries(bench_win_startup_check PRIVATE velkor_win_provider_sim)

# Bound calls through the Win32 shell, over the tests' stand-in view (it makes
# a real window: scripts/test.sh and bench.sh run it in the null-display prefix).
target_sources(bench_win_shell_burst PRIVATE ${VELKOR_TESTS}/desktop/win32/shell/stand_in_view.cpp)
target_link_libraries(bench_win_shell_burst PRIVATE velkor_win_shell velkor_win_httplib)
