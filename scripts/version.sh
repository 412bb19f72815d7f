# shellcheck shell=bash
# Sourced by the scripts that build or check a particular version of the program.
# vvd_version: the program's version, from the project line of CMakeLists.txt.
vvd_version() {
    sed -n 's/^project(vivavivodo VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}
# The release the update tests install over it (build/next-release, build/update-next-release,
# build/windows-next-release: made by scripts/release, scripts/test_release.sh).
# shellcheck disable=SC2034 # read by the scripts that source this file
VVD_NEXT_VERSION=2.7.3
