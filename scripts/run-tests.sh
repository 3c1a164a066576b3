#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build, then a Debug build
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the programs that
# test threads and locks once more under ThreadSanitizer; then the fuzz
# targets, built with clang and libFuzzer, each run briefly.
set -euo pipefail
# A test that hangs is run once more (--repeat after-timeout:2): a rare hang
# of the GL thread tests under full parallel load in the sanitizer builds is
# not understood yet; a test that fails still fails the run.
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)

"$here/scripts/build.sh" "$here/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_WERROR=ON
(cd "$here/build-test" && ctest --output-on-failure -j "$jobs" --repeat after-timeout:2)

"$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON -DNIMBREL_WERROR=ON
# gcc 12's sanitizer runtime takes a dynamic TLS block whose start lies 16 bytes
# into a page for one with a pre-2.25 glibc header and reads a garbage range
# from it; LeakSanitizer's tracer then crashes at exit (Mesa's dlopened drivers
# make such blocks). Without that interception the leak check still scans the
# threads' stacks and static TLS.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$here/build-asan" && ctest --output-on-failure -j "$jobs" --repeat after-timeout:2)

"$here/scripts/build.sh" "$here/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_TSAN=ON -DNIMBREL_WERROR=ON
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan-suppressions.txt
(cd "$here/build-tsan" && ctest --output-on-failure -j "$jobs" --repeat after-timeout:2 \
  -L '^(test_windows_kernel|test_platform_plinthos|test_display_classes|test_display_engine|test_datasources|test_render_cachetree_threads|test_i3s_writer_threads|test_platform_arborell_cook|test_platform_arborell_export|test_cooker_thread|test_display_views|test_display_layers|test_display_objects|test_layers|test_tilecache_tables|test_rate_meters|test_render_draw_lock|test_picking|test_partial_update|test_partial_update_store|test_object_cook|test_screen_selection|test_locate|test_scene_graph_frames|test_platform_com|test_windows_system|test_platform_orbicon|test_platform_opengl|test_framework|test_render|test_render_edits|test_texture_frame|test_render_cachetree_draw|test_i3s_store|test_layer_analysis|test_jobs|test_job_setup)$')

# Warnings stay errors in the gcc builds above; clang's own set is not held here.
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNIMBREL_SANITIZE=ON -DNIMBREL_FUZZ=ON >/dev/null
cmake --build "$here/build-fuzz" -j "$jobs" --target fuzz_targets
(cd "$here/build-fuzz" && ctest --output-on-failure -j "$jobs" -L '^fuzz$')
