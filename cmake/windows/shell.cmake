# The Windows desktop (src/desktop/win32/): velkor-vpn.exe (the Win32 window
# with its WebView2 view, the notification-area tray, the entry and its
# resources) and its tests. Included from targets.cmake.

# --- Embedded page and icons ------------------------------------------------
if(NOT TARGET velkor_assets)
  include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
endif()

# --- The WebView2 SDK (NuGet, restored by scripts/bootstrap.sh) --------------
set(VELKOR_WEBVIEW2_VERSION 1.0.2903.40)
set(VELKOR_WEBVIEW2_DIR ${CMAKE_SOURCE_DIR}/third_party/nuget/microsoft.web.webview2/${VELKOR_WEBVIEW2_VERSION}
  CACHE PATH "The restored Microsoft.Web.WebView2 package")
set(VELKOR_WEBVIEW2_HEADER ${VELKOR_WEBVIEW2_DIR}/build/native/include/WebView2.h)
set(VELKOR_WEBVIEW2_LOADER ${VELKOR_WEBVIEW2_DIR}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${VELKOR_WEBVIEW2_HEADER} OR NOT EXISTS ${VELKOR_WEBVIEW2_LOADER})
  message(WARNING "velkor: the WebView2 SDK is missing (${VELKOR_WEBVIEW2_DIR}); velkor-vpn.exe and its tests "
    "are left out. Run scripts/bootstrap.sh to restore it.")
  set(VELKOR_WEBVIEW2 OFF)
else()
  set(VELKOR_WEBVIEW2 ON)
endif()

set(VELKOR_WIN_DESKTOP_DIR ${VELKOR_DESKTOP_DIR}/win32)

# The window, the runtime check and the dialogs: no WebView2 header needed,
# so the window tests build without the SDK too.
add_library(velkor_win_shell STATIC ${VELKOR_WIN_DESKTOP_DIR}/win_shell.cpp ${VELKOR_WIN_DESKTOP_DIR}/webview2_runtime.cpp)
target_link_libraries(velkor_win_shell PUBLIC velkor_window_logic velkor_assets dwmapi ole32 shell32 shlwapi uuid winhttp wintrust crypt32)

# The notification-area tray (the tray facility and the system's notifier)
# and the host that ties it to the window; its tooltip is a common control.
add_library(velkor_win_tray STATIC ${VELKOR_WIN_DESKTOP_DIR}/notify_icon_tray.cpp ${VELKOR_WIN_DESKTOP_DIR}/tray_host.cpp)
target_link_libraries(velkor_win_tray PUBLIC velkor_core comctl32)

if(VELKOR_WEBVIEW2)
  # WebView2.h under MinGW: it includes "EventToken.h" (MinGW ships
  # eventtoken.h) and __uuidof needs each interface's identity declared.
  set(VELKOR_WEBVIEW2_INCLUDE ${CMAKE_BINARY_DIR}/webview2-include)
  file(MAKE_DIRECTORY ${VELKOR_WEBVIEW2_INCLUDE})
  file(WRITE ${VELKOR_WEBVIEW2_INCLUDE}/EventToken.h.tmp "#pragma once\n#include <eventtoken.h>\n")
  file(COPY_FILE ${VELKOR_WEBVIEW2_INCLUDE}/EventToken.h.tmp ${VELKOR_WEBVIEW2_INCLUDE}/EventToken.h ONLY_IF_DIFFERENT)
  add_custom_command(OUTPUT ${VELKOR_WEBVIEW2_INCLUDE}/webview2_uuids.h
    COMMAND ${CMAKE_COMMAND} -DHEADER=${VELKOR_WEBVIEW2_HEADER} -DOUT=${VELKOR_WEBVIEW2_INCLUDE}/webview2_uuids.h
      -P ${CMAKE_SOURCE_DIR}/cmake/windows/webview2_uuids.cmake
    DEPENDS ${VELKOR_WEBVIEW2_HEADER} ${CMAKE_SOURCE_DIR}/cmake/windows/webview2_uuids.cmake
    COMMENT "Declaring the WebView2 interface identities")

  add_library(velkor_win_webview2 STATIC ${VELKOR_WIN_DESKTOP_DIR}/webview2_view.cpp
    ${VELKOR_WEBVIEW2_INCLUDE}/webview2_uuids.h)
  target_include_directories(velkor_win_webview2 SYSTEM PRIVATE ${VELKOR_WEBVIEW2_INCLUDE}
    ${VELKOR_WEBVIEW2_DIR}/build/native/include)
  target_link_libraries(velkor_win_webview2 PUBLIC velkor_win_shell)

  # The icon, version record and manifest.
  set(VELKOR_ICON_FILE ${CMAKE_SOURCE_DIR}/resources/icons/velkor.ico)
  set(VELKOR_MANIFEST_FILE ${VELKOR_WIN_DESKTOP_DIR}/velkor-vpn.manifest)
  configure_file(${VELKOR_WIN_DESKTOP_DIR}/velkor-vpn.rc.in ${CMAKE_BINARY_DIR}/generated/velkor-vpn.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/generated/velkor-vpn.rc PROPERTIES
    OBJECT_DEPENDS "${VELKOR_ICON_FILE};${VELKOR_MANIFEST_FILE}")

  # The client, and its test build: the same entry with the runtime offer
  # answerable without a person. Never shipped.
  foreach(exe velkor-vpn velkor-vpn-test)
    add_executable(${exe} WIN32 ${VELKOR_WIN_DESKTOP_DIR}/main.cpp ${VELKOR_WIN_DESKTOP_DIR}/installer_tasks.cpp
      ${CMAKE_BINARY_DIR}/generated/velkor-vpn.rc)
    target_link_libraries(${exe} PRIVATE velkor_win_webview2 velkor_win_tray oleaut32)
    target_link_options(${exe} PRIVATE -municode -mwindows)
    # The loader beside the executable, and the SDK's licence with it.
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELKOR_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:${exe}>/WebView2Loader.dll
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELKOR_WEBVIEW2_DIR}/LICENSE.txt
        $<TARGET_FILE_DIR:${exe}>/WebView2-LICENSE.txt
      VERBATIM)
  endforeach()
  target_compile_definitions(velkor-vpn-test PRIVATE VELKOR_TEST_BUILD=1)

  # The stand-in runtime over Chromium, for tests (cmake/windows/webview2_standin.cmake).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  include(${CMAKE_CURRENT_LIST_DIR}/webview2_standin.cmake)
endif()

# --- Tests under Wine ---------------------------------------------------------
# The window logic with a stand-in view, the runtime check and the client
# executable itself.
set(VELKOR_WIN_SHELL_TESTS ${CMAKE_SOURCE_DIR}/tests/desktop/win32/shell)
file(GLOB VELKOR_WIN_SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${VELKOR_WIN_SHELL_TESTS}/*.cpp)
# The installer stand-in is a program of its own.
list(REMOVE_ITEM VELKOR_WIN_SHELL_TEST_SOURCES ${VELKOR_WIN_SHELL_TESTS}/webview2_installer_stand_in.cpp)
# The bound calls' pool is both shells': its tests run here on Windows' threads too.
add_executable(velkor_win_shell_tests ${VELKOR_WIN_SHELL_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/desktop/worker_pool_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/win_test_support.cpp)
target_include_directories(velkor_win_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velkor_win_shell_tests PRIVATE velkor_win_shell velkor_win_httplib gtest gtest_main)
# The core stand-in answers every call of a burst at once.
target_compile_definitions(velkor_win_shell_tests PRIVATE CPPHTTPLIB_THREAD_POOL_COUNT=64)
if(VELKOR_WEBVIEW2)
  target_compile_definitions(velkor_win_shell_tests PRIVATE VELKOR_HAVE_WEBVIEW2=1
    VELKOR_CLIENT_TEST_EXE="$<TARGET_FILE_NAME:velkor-vpn-test>" VELKOR_CLIENT_EXE="$<TARGET_FILE_NAME:velkor-vpn>")
  add_dependencies(velkor_win_shell_tests velkor-vpn velkor-vpn-test velkor_win_installer_stand_in)
  add_executable(velkor_win_installer_stand_in ${VELKOR_WIN_SHELL_TESTS}/webview2_installer_stand_in.cpp)
  target_compile_definitions(velkor_win_installer_stand_in PRIVATE UNICODE _UNICODE)
  target_link_options(velkor_win_installer_stand_in PRIVATE -municode)
  add_custom_command(TARGET velkor_win_shell_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELKOR_WEBVIEW2_LOADER}
      $<TARGET_FILE_DIR:velkor_win_shell_tests>/WebView2Loader.dll
    VERBATIM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME WinExeResources
    COMMAND ${Python3_EXECUTABLE} ${VELKOR_WIN_SHELL_TESTS}/check_exe_resources.py $<TARGET_FILE:velkor-vpn>)
endif()
# Real windows, in a prefix of their own whose display is Wine's null driver;
# one test at a time there (the client tests share its lock file and log).
set_target_properties(velkor_win_shell_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run-headless.sh)
gtest_discover_tests(velkor_win_shell_tests DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK velkor_wine_headless)
