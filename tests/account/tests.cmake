# The account, IP-lookup and HTTP-client tests speak real HTTP to in-process
# cpp-httplib servers on loopback.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELKOR_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(velkor_tests PRIVATE PkgConfig::VELKOR_HTTPLIB)
