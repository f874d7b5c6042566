# Targets of the Windows build: the tests run under Wine through the
# toolchain's CMAKE_CROSSCOMPILING_EMULATOR.

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(VELKOR_TESTS ${CMAKE_SOURCE_DIR}/tests)
# The tests of the Windows layer and the platform-independent tests that
# build for Windows.
file(GLOB VELKOR_WIN_TEST_SOURCES CONFIGURE_DEPENDS ${VELKOR_TESTS}/platform/windows/*_test.cpp)
list(APPEND VELKOR_WIN_TEST_SOURCES
  ${VELKOR_TESTS}/common/error_context_test.cpp
  ${VELKOR_TESTS}/common/log_file_test.cpp
  ${VELKOR_TESTS}/platform/bounded_lookup_test.cpp
  ${VELKOR_TESTS}/storage/crypto_test.cpp
  ${VELKOR_TESTS}/storage/sealed_fixture_test.cpp
  # The tray on a desktop that cannot make windows: no display here.
  ${VELKOR_TESTS}/desktop/win32/tray/tray_without_window_test.cpp)
add_executable(velkor_win_tests ${VELKOR_WIN_TEST_SOURCES} ${VELKOR_TESTS}/support/win_test_support.cpp)
target_include_directories(velkor_win_tests PRIVATE ${VELKOR_TESTS})
# Wine reaches the host's files through drive Z:.
target_compile_definitions(velkor_win_tests PRIVATE VELKOR_TEST_OS="windows"
  VELKOR_TEST_FIXTURES="Z:${VELKOR_TESTS}/fixtures"
  VELKOR_LOCK_HELPER="$<TARGET_FILE_NAME:velkor_win_lock_helper>"
  VELKOR_TEST_SERVICE="$<TARGET_FILE_NAME:velkor_win_test_service>"
  VELKOR_PLANTED_LIBRARY="$<TARGET_FILE_NAME:velkor_win_planted_library>")
target_link_libraries(velkor_win_tests PRIVATE velkor_core velkor_win_tray velkor_win_httplib gtest gmock gtest_main)
add_dependencies(velkor_win_tests velkor_win_lock_helper velkor_win_test_service velkor_win_planted_library)
# Every test that runs in the default prefix holds its lock: Wine was seen to
# keep a program that ended "running" while another ran in the same prefix.
# Tests of different prefixes (the window tests', the tray's) run side by side.
gtest_discover_tests(velkor_win_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120 RESOURCE_LOCK velkor_wine)

# The shared folder's refusal of another account's files and of links, with
# files planted from Unix (Wine neither keeps an owner set from Windows nor
# makes a working link itself).
add_test(NAME WinSharedFolderPlanted
  COMMAND ${VELKOR_TESTS}/platform/windows/unix_planted.sh $<TARGET_FILE:velkor_win_tests>)
set_tests_properties(WinSharedFolderPlanted PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77 RESOURCE_LOCK velkor_wine)
# The account client over HTTPS: tests/platform/windows/tls/run_tls_tests.py
# makes a test CA and certificates in the build folder, serves them on
# loopback and runs the program under Wine.
add_executable(velkor_win_tls_tests ${VELKOR_TESTS}/platform/windows/tls/account_tls_test.cpp
  ${VELKOR_TESTS}/support/test_support.cpp ${VELKOR_TESTS}/support/test_os_windows.cpp
  ${VELKOR_TESTS}/support/win_test_support.cpp)
target_include_directories(velkor_win_tls_tests PRIVATE ${VELKOR_TESTS})
target_compile_definitions(velkor_win_tls_tests PRIVATE VELKOR_TEST_OS="windows")
target_link_libraries(velkor_win_tls_tests PRIVATE velkor_core velkor_win_httplib crypt32 gtest gtest_main)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME WinHttpTls COMMAND ${Python3_EXECUTABLE} ${VELKOR_TESTS}/platform/windows/tls/run_tls_tests.py
  ${CMAKE_BINARY_DIR}/tls-fixtures ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:velkor_win_tls_tests>)
set_tests_properties(WinHttpTls PROPERTIES TIMEOUT 120 RESOURCE_LOCK velkor_wine)

# Takes the single-instance lock the way the client does, for the lock tests.
add_executable(velkor_win_lock_helper ${VELKOR_TESTS}/platform/windows/lock_helper.cpp)
target_link_libraries(velkor_win_lock_helper PRIVATE velkor_core)
target_link_options(velkor_win_lock_helper PRIVATE -municode)

# An empty library the library search test leaves in the current folder.
add_library(velkor_win_planted_library SHARED ${VELKOR_TESTS}/platform/windows/planted_library.cpp)

# A minimal service the service manager tests register in the Wine prefix.
add_executable(velkor_win_test_service ${VELKOR_TESTS}/platform/windows/test_service.cpp)
target_compile_definitions(velkor_win_test_service PRIVATE UNICODE _UNICODE)
target_link_options(velkor_win_test_service PRIVATE -municode)
target_link_libraries(velkor_win_test_service PRIVATE advapi32)

# --- The desktop client: window shell, entry, resources (cmake/windows/shell.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/shell.cmake)

# --- Notification-area tray and session end ---------------------------------
# Its tests need windows, a popup menu and a taskbar, so a display: they run
# on Xvfb in a Wine prefix of their own (tests/desktop/win32/tray/run_with_display.sh).
# With the window shell too (over the window tests' stand-in view), wired as
# the client's entry wires them.
set(VELKOR_WIN_TRAY_TESTS ${VELKOR_TESTS}/desktop/win32/tray)
add_executable(velkor_win_tray_tests ${VELKOR_WIN_TRAY_TESTS}/tray_test.cpp
  ${VELKOR_WIN_TRAY_TESTS}/tray_shutdown_test.cpp ${VELKOR_TESTS}/desktop/win32/shell/stand_in_view.cpp
  ${VELKOR_TESTS}/support/win_test_support.cpp)
target_include_directories(velkor_win_tray_tests PRIVATE ${VELKOR_TESTS})
# The tray takes the icon images the client embeds.
target_compile_definitions(velkor_win_tray_tests PRIVATE VELKOR_TEST_ICONS="Z:${CMAKE_SOURCE_DIR}/resources/icons")
target_link_libraries(velkor_win_tray_tests PRIVATE velkor_win_shell velkor_win_tray velkor_win_httplib gtest gtest_main)
add_test(NAME WinTray
  COMMAND ${VELKOR_WIN_TRAY_TESTS}/run_with_display.sh $<TARGET_FILE:velkor_win_tray_tests>)
# The longest Windows test (about 110 s): a high cost starts it first, beside
# the others, instead of alone at the end.
set_tests_properties(WinTray PROPERTIES TIMEOUT 300 COST 110 RESOURCE_LOCK velkor_wine_display)
# The tray of a running client, driven from outside (the end-to-end tests).
add_executable(velkor_tray_driver ${VELKOR_WIN_TRAY_TESTS}/tray_driver.cpp)
target_include_directories(velkor_tray_driver PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_options(velkor_tray_driver PRIVATE -municode)
# Waits until Wine's desktop process is ready, before a test starts a client.
add_executable(velkor_wine_desktop_wait ${CMAKE_SOURCE_DIR}/tests/desktop/win32/wine_desktop_wait.cpp)
target_link_options(velkor_wine_desktop_wait PRIVATE -municode)

# --- The devhost and the shared back-end tests (cmake/windows/devhost.cmake) ---
include(${CMAKE_CURRENT_LIST_DIR}/devhost.cmake)

# --- Benchmarks under Wine (cmake/windows/bench.cmake) ------------------------
include(${CMAKE_CURRENT_LIST_DIR}/bench.cmake)

# Unity sources: a file that includes winsock2.h (cpp-httplib does) may follow
# one that included windows.h alone, and winsock2.h must come first.
if(CMAKE_UNITY_BUILD)
  get_property(velkor_win_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${velkor_win_targets})
    set_property(TARGET ${t} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <winsock2.h>")
  endforeach()
endif()
