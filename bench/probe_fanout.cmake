# The probe benchmark runs every case inside network namespaces of its own.
target_sources(bench_probe_fanout PRIVATE ${CMAKE_SOURCE_DIR}/tests/probes/ping_netns.cpp)
target_include_directories(bench_probe_fanout PRIVATE ${CMAKE_SOURCE_DIR}/tests)
