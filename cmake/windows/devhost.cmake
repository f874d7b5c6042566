# velkor-devhost.exe: the devhost's sources with the Windows platform layer
# and cpp-httplib's single header. Development and test tool, never shipped.
if(NOT TARGET velkor_assets)
  include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
endif()

set(VELKOR_DEVHOST_DIR ${CMAKE_SOURCE_DIR}/tools/devhost)
add_executable(velkor-devhost ${VELKOR_DEVHOST_DIR}/main.cpp ${VELKOR_DEVHOST_DIR}/memory_shell.cpp)
target_include_directories(velkor-devhost PRIVATE ${VELKOR_DEVHOST_DIR})
target_link_libraries(velkor-devhost PRIVATE velkor_window_logic velkor_assets velkor_win_httplib)

# The platform-independent back-end tests that build for Windows join the
# Windows test program, with the shared test support (test_os_windows.cpp
# gives it the temporary folder, the environment and a registry key for the
# machine secrets). The others need what Windows has not: see docs/architecture.md.
target_sources(velkor_win_tests PRIVATE
  ${VELKOR_TESTS}/support/test_support.cpp
  ${VELKOR_TESTS}/support/test_os_windows.cpp
  ${VELKOR_TESTS}/app/shell_message_test.cpp
  ${VELKOR_TESTS}/common/excerpt_test.cpp
  ${VELKOR_TESTS}/common/json_test.cpp
  ${VELKOR_TESTS}/account/account_api_test.cpp
  ${VELKOR_TESTS}/account/request_policy_test.cpp
  ${VELKOR_TESTS}/account/sign_in_test.cpp
  ${VELKOR_TESTS}/account/startup_check_test.cpp
  ${VELKOR_TESTS}/core/core_client_test.cpp
  ${VELKOR_TESTS}/probes/ip_lookup_test.cpp)
