# A stand-in WebView2Loader.dll for tests under Wine, where no WebView2 runtime
# can run: it drives Debian's Chromium over the DevTools protocol
# (tests/desktop/win32/webview2_standin/README.md). A test tool, never
# shipped; it builds into a folder of its own so it never takes the place of
# the real loader beside the client. Included from shell.cmake when the
# WebView2 SDK is present.
set(VELKOR_STANDIN_DIR ${CMAKE_SOURCE_DIR}/tests/desktop/win32/webview2_standin)
set(VELKOR_STANDIN_OUT ${CMAKE_BINARY_DIR}/webview2-standin)

# E_NOTIMPL bases for every interface the stand-in implements part of.
set(VELKOR_STANDIN_INTERFACES ICoreWebView2Environment11 ICoreWebView2Controller2 ICoreWebView2_19
  ICoreWebView2Settings6 ICoreWebView2Profile ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
  ICoreWebView2HttpRequestHeaders ICoreWebView2HttpResponseHeaders ICoreWebView2HttpHeadersCollectionIterator
  ICoreWebView2NavigationStartingEventArgs ICoreWebView2NavigationCompletedEventArgs
  ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
  ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2ProcessFailedEventArgs2
  ICoreWebView2ContentLoadingEventArgs ICoreWebView2SourceChangedEventArgs ICoreWebView2DOMContentLoadedEventArgs
  ICoreWebView2ScriptDialogOpeningEventArgs
  ICoreWebView2PermissionRequestedEventArgs ICoreWebView2DownloadStartingEventArgs)
add_custom_command(OUTPUT ${VELKOR_WEBVIEW2_INCLUDE}/webview2_not_impl.h
  COMMAND ${Python3_EXECUTABLE} ${VELKOR_STANDIN_DIR}/gen_not_impl.py ${VELKOR_WEBVIEW2_HEADER}
    ${VELKOR_WEBVIEW2_INCLUDE}/webview2_not_impl.h ${VELKOR_STANDIN_INTERFACES}
  DEPENDS ${VELKOR_WEBVIEW2_HEADER} ${VELKOR_STANDIN_DIR}/gen_not_impl.py
  COMMENT "Generating the stand-in's E_NOTIMPL bases")

# The DevTools link, shared with the tests that check the stand-in from the
# browser's side.
add_library(velkor_standin_cdp STATIC ${VELKOR_STANDIN_DIR}/cdp_link.cpp)
target_include_directories(velkor_standin_cdp PUBLIC ${VELKOR_STANDIN_DIR})
target_link_libraries(velkor_standin_cdp PUBLIC velkor_core ws2_32)

add_library(velkor_webview2_standin SHARED ${VELKOR_STANDIN_DIR}/standin.cpp ${VELKOR_STANDIN_DIR}/objects.cpp
  ${VELKOR_STANDIN_DIR}/record.cpp ${VELKOR_STANDIN_DIR}/WebView2Loader.def
  ${VELKOR_WEBVIEW2_INCLUDE}/webview2_uuids.h ${VELKOR_WEBVIEW2_INCLUDE}/webview2_not_impl.h)
target_include_directories(velkor_webview2_standin SYSTEM PRIVATE ${VELKOR_WEBVIEW2_INCLUDE}
  ${VELKOR_WEBVIEW2_DIR}/build/native/include)
target_link_libraries(velkor_webview2_standin PRIVATE velkor_standin_cdp ole32 shlwapi uuid)
# No MinGW runtime DLLs beside it under Wine.
target_link_options(velkor_webview2_standin PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(velkor_webview2_standin PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${VELKOR_STANDIN_OUT} LIBRARY_OUTPUT_DIRECTORY ${VELKOR_STANDIN_OUT}
  ARCHIVE_OUTPUT_DIRECTORY ${VELKOR_STANDIN_OUT}/lib)

# Its tests: the stand-in driven as the client drives it, against a Chromium
# that run_standin_tests.py starts (and restarts on the same port once a test
# has closed it).
add_executable(velkor_webview2_standin_tests ${VELKOR_STANDIN_DIR}/standin_test.cpp
  ${VELKOR_WEBVIEW2_INCLUDE}/webview2_uuids.h ${VELKOR_WEBVIEW2_INCLUDE}/webview2_not_impl.h)
target_include_directories(velkor_webview2_standin_tests SYSTEM PRIVATE ${VELKOR_WEBVIEW2_INCLUDE}
  ${VELKOR_WEBVIEW2_DIR}/build/native/include)
target_link_libraries(velkor_webview2_standin_tests PRIVATE velkor_standin_cdp gtest gtest_main ole32 shlwapi uuid)
add_dependencies(velkor_webview2_standin_tests velkor_webview2_standin)
add_test(NAME WebView2StandIn
  COMMAND ${Python3_EXECUTABLE} ${VELKOR_STANDIN_DIR}/run_standin_tests.py
    ${CMAKE_SOURCE_DIR}/scripts/wine-run-headless.sh $<TARGET_FILE:velkor_webview2_standin_tests>
    $<TARGET_FILE:velkor_webview2_standin>)
set_tests_properties(WebView2StandIn PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 COST 30 RESOURCE_LOCK velkor_wine_headless)
# The client's own executable over the stand-in, against the provider
# simulator on loopback: scripts/test-windows-client.sh.
