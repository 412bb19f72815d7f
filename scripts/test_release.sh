# shellcheck shell=bash
# Sourced by the scripts whose tests install the next release (VVD_NEXT_VERSION of
# scripts/version.sh): it is made by scripts/release from the working tree as it is, signed with
# the test key of .state/ (VVD_STATE_DIR), for the test service on a given port.
# vvd_test_release FOLDER PORT windows|mac-source [scripts/release options...] [-- settings...]:
#   the release in FOLDER (made afresh), a Test build of the next version; the settings add to those.
# vvd_code_signing_ca FOLDER: a throwaway CA (ca.pem) and a code-signing certificate it issued
#   (sign.pem, sign-key.pem) in FOLDER, for --sign.
vvd_test_release() {
    local out=$1 port=$2 only=$3 top state options=() settings=()
    shift 3
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    state=${VVD_STATE_DIR:-$top/.state}
    while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    settings=("$@")
    rm -rf "$out"
    "$top/scripts/release" "$VVD_NEXT_VERSION" --key "$state/release_private.pem" --out "$out" --only "$only" \
        --server "https://127.0.0.1:$port" --ca-bundle "$state/ca.pem" --uncommitted "${options[@]}" -- \
        -DCMAKE_BUILD_TYPE=Test -DVVD_TEST_VERSION="$VVD_NEXT_VERSION" "${settings[@]}"
}

vvd_code_signing_ca() {
    local dir=$1
    mkdir -p "$dir"
    (
        cd "$dir" || exit 1
        local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
        openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Vivavivodo throwaway code-signing CA" -keyout ca-key.pem \
            -out ca.pem -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
        openssl req "${ec[@]}" -subj "/CN=Vivavivodo test release" -keyout sign-key.pem -out sign.csr 2>/dev/null
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >sign.ext
        openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile sign.ext \
            -out sign.pem 2>/dev/null
        rm -f sign.csr sign.ext ca.srl
    )
}
