# The account, IP-lookup and HTTP-client tests speak real HTTP to in-process
# cpp-httplib servers on loopback.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::VELKOR_HTTPLIB)
  pkg_check_modules(VELKOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(velkor_tests PRIVATE PkgConfig::VELKOR_HTTPLIB)
# The provider simulator (tools/provider-sim) runs in-process in its tests.
target_link_libraries(velkor_tests PRIVATE velkor_provider_sim)
