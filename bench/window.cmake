# The window benchmark: tamri-desktop against a bare WebKitGTK window showing the same page.
# It prints figures; nothing asserts them, but it fails when a figure cannot be taken. Run: cmake --build build --target bench
add_executable(bare-webkit-window ${PROJECT_SOURCE_DIR}/bench/bare_window.cpp)
target_link_libraries(bare-webkit-window PRIVATE tamri_viewhost PkgConfig::GTK3 PkgConfig::WEBKIT)
# Only the libraries the floor calls: the client's others must not count against the floor.
target_link_options(bare-webkit-window PRIVATE LINKER:--as-needed)

set(bench_command /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/window_bench.py
    --app $<TARGET_FILE:tamri-desktop> --page ${TAMRI_PAGE_DIST} --bare $<TARGET_FILE:bare-webkit-window>
    --tray-icon ${PROJECT_SOURCE_DIR}/resources/tray/mode.smart.off.png)
set(bench_depends tamri-desktop bare-webkit-window)
# The test build's page always reports its start-up; it stands in while the real page does not.
if(TAMRI_BUILD_TESTS)
  list(APPEND bench_command --test-app $<TARGET_FILE:tamri-desktop-e2e>
       --test-page ${PROJECT_SOURCE_DIR}/tests/e2e/pages)
  list(APPEND bench_depends tamri-desktop-e2e)
  # The signed-in figure: the release page signs in to the account service's stand-in.
  list(APPEND bench_command --real-app $<TARGET_FILE:tamri-desktop-real> --account-stub $<TARGET_FILE:account-stub>)
  list(APPEND bench_depends tamri-desktop-real account-stub)
endif()
add_custom_target(bench COMMAND ${bench_command} DEPENDS ${bench_depends} USES_TERMINAL VERBATIM)
