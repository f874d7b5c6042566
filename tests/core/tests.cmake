# Core-service and probe tests need an in-process HTTP server (cpp-httplib)
# and the private-bus and network-namespace fixtures.
if(NOT TARGET PkgConfig::VELKOR_HTTPLIB)
  pkg_check_modules(VELKOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_sources(velkor_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fake_systemd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../probes/ping_netns.cpp)
target_link_libraries(velkor_tests PRIVATE PkgConfig::VELKOR_HTTPLIB)
