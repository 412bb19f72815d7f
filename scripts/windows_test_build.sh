# shellcheck shell=bash
# Sourced by scripts/windows-check and scripts/windows-program-check, which share one Windows test
# build (build/windows-test, or VVD_WINDOWS_TEST_BUILD): the program and the Windows test program,
# the Test build type, seconds instead of minutes in the update loop, and the test service's port
# (VVD_TEST_PORT, default 18443), which the scenarios start the development service on.
# vvd_windows_test_build FOLDER TARGET [CMake settings...]: scripts/windows-build with those settings.
# shellcheck disable=SC2034 # read by the scripts that source this file
vvd_windows_test_folder=${VVD_WINDOWS_TEST_BUILD:-build/windows-test}
vvd_windows_test_build() {
    local folder=$1 target=$2
    shift 2
    "$(dirname "${BASH_SOURCE[0]}")/windows-build" --target "$target" "$folder" -DCMAKE_BUILD_TYPE=Test \
        -DVVD_BUILD_TESTS=ON -DVVD_TEST_SHORT_UPDATE_WAITS=ON \
        -DVVD_SERVER="https://127.0.0.1:${VVD_TEST_PORT:-18443}" "$@"
}
