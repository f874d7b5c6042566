# The Linux desktop (src/desktop/gtk/): the GTK/WebKitGTK shell and tray, the
# client executable and its test-only automation variant (the embedded page
# and icons: assets.cmake).

# --- GTK shell and the client ---------------------------------------------
if(VELKOR_GUI)
  pkg_check_modules(VELKOR_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

  file(GLOB VELKOR_GTK_SOURCES CONFIGURE_DEPENDS ${VELKOR_DESKTOP_DIR}/gtk/*.cpp)
  list(REMOVE_ITEM VELKOR_GTK_SOURCES ${VELKOR_DESKTOP_DIR}/gtk/main.cpp)
  add_library(velkor_gtk STATIC ${VELKOR_GTK_SOURCES})
  target_link_libraries(velkor_gtk PUBLIC velkor_window_logic velkor_assets PkgConfig::VELKOR_GTK)

  add_executable(velkor-vpn ${VELKOR_DESKTOP_DIR}/gtk/main.cpp)
  target_link_libraries(velkor-vpn PRIVATE velkor_gtk)

  # Test-only: WebKitWebDriver may drive this one. Never shipped.
  add_executable(velkor-vpn-automation ${VELKOR_DESKTOP_DIR}/gtk/main.cpp)
  target_compile_definitions(velkor-vpn-automation PRIVATE VELKOR_AUTOMATION_BUILD=1)
  target_link_libraries(velkor-vpn-automation PRIVATE velkor_gtk)
  set_target_properties(velkor-vpn-automation PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
