# Desktop tests: the instance lock, the devhost over real HTTP and (with
# the GUI) the real window under Xvfb + openbox inside dbus-run-session.
pkg_check_modules(VELKOR_HOST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_executable(desktop_tests
  ${CMAKE_CURRENT_LIST_DIR}/instance_lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devhost_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_os_posix.cpp)
target_include_directories(desktop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(desktop_tests PRIVATE VELKOR_DEVHOST_PATH="$<TARGET_FILE:velkor-devhost>")
target_link_libraries(desktop_tests PRIVATE velkor_window_logic velkor_provider_sim PkgConfig::VELKOR_HOST_HTTPLIB GTest::gtest
  GTest::gtest_main)
add_dependencies(desktop_tests velkor-devhost)
gtest_discover_tests(desktop_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

if(VELKOR_GUI)
  pkg_check_modules(VELKOR_HOST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(desktop_gui_tests
    ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x_desktop.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/test_os_posix.cpp)
  target_include_directories(desktop_gui_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(desktop_gui_tests PRIVATE
    VELKOR_CLIENT_PATH="$<TARGET_FILE:velkor-vpn>"
    VELKOR_AUTOMATION_PATH="$<TARGET_FILE:velkor-vpn-automation>")
  target_link_libraries(desktop_gui_tests PRIVATE velkor_core PkgConfig::VELKOR_HOST_HTTPLIB PkgConfig::VELKOR_HOST_GIO
    GTest::gtest)
  add_dependencies(desktop_gui_tests velkor-vpn velkor-vpn-automation)
  # One X server for the program: registered as a single ctest entry.
  add_test(NAME desktop_gui_tests COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_sandboxed.sh $<TARGET_FILE:desktop_gui_tests>)
  set_tests_properties(desktop_gui_tests PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
