# bench_startup_check runs the provider simulator in-process.
target_link_libraries(bench_startup_check PRIVATE velkor_provider_sim)
