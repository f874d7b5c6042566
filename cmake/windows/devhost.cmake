# velkor-devhost.exe: the devhost's sources with the Windows platform layer
# and cpp-httplib's single header. Development and test tool, never shipped.
if(NOT TARGET velkor_assets)
  include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
endif()

set(VELKOR_DEVHOST_DIR ${CMAKE_SOURCE_DIR}/tools/devhost)
add_executable(velkor-devhost ${VELKOR_DEVHOST_DIR}/main.cpp ${VELKOR_DEVHOST_DIR}/memory_shell.cpp)
target_include_directories(velkor-devhost PRIVATE ${VELKOR_DEVHOST_DIR})
target_link_libraries(velkor-devhost PRIVATE velkor_core velkor_assets velkor_win_httplib)
