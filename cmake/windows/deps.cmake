# Libraries of the Windows build. The host's /usr/include cannot go on the
# include path (glibc's headers would shadow MinGW's), so each header-only
# library gets a folder of its own; cpp-httplib's single header comes from
# Debian's source package (scripts/bootstrap.sh puts it in third_party/).
set(VELKOR_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${VELKOR_WIN_INCLUDE})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is missing (scripts/bootstrap.sh installs it)")
endif()
file(CREATE_LINK /usr/include/nlohmann ${VELKOR_WIN_INCLUDE}/nlohmann SYMBOLIC)

set(VELKOR_HTTPLIB_DIR ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib)
if(NOT EXISTS ${VELKOR_HTTPLIB_DIR}/httplib.h)
  message(FATAL_ERROR "${VELKOR_HTTPLIB_DIR}/httplib.h is missing: run scripts/bootstrap.sh")
endif()

add_library(velkor_win_deps INTERFACE)
target_include_directories(velkor_win_deps SYSTEM INTERFACE ${VELKOR_WIN_INCLUDE})
# Windows 10 API level, wide-character API names; MinGW's C99 printf family
# (%zu) and the POSIX re-entrant time functions.
target_compile_definitions(velkor_win_deps INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  __USE_MINGW_ANSI_STDIO=1 _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# GCC checks printf formats against Microsoft's rules on this target, which
# lack %zu even though MinGW's C99 printf (above) has it; the Linux build
# checks the same format strings.
target_compile_options(velkor_win_deps INTERFACE -Wno-format)
target_link_libraries(velkor_win_deps INTERFACE winhttp bcrypt advapi32 iphlpapi ws2_32)

# cpp-httplib for the tests' loopback servers.
add_library(velkor_win_httplib INTERFACE)
target_include_directories(velkor_win_httplib SYSTEM INTERFACE ${VELKOR_HTTPLIB_DIR})
target_link_libraries(velkor_win_httplib INTERFACE ws2_32 crypt32)
