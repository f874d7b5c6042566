# The probe benchmark runs every case inside network namespaces of its own.
target_sources(bench_probe_fanout PRIVATE ${CMAKE_SOURCE_DIR}/tests/probes/ping_netns.cpp)
# <net/if.h> there and <linux/icmp.h> here cannot share a translation unit.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/probes/ping_netns.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(bench_probe_fanout PRIVATE ${CMAKE_SOURCE_DIR}/tests)
