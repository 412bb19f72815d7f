# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine.
# vvd_find_wine: sets $wine and $wineserver; fails when Wine is not installed.
# vvd_start_wine (needs VVD_ENV_DIR, a temporary folder of the caller's, removed by it, and
# scripts/test_env.sh sourced before): a fresh prefix (registry, credentials, profile) and HOME
# below VVD_ENV_DIR, nothing of the real user's; the display is the caller's $DISPLAY or an Xvfb
# of its own. vvd_stop_wine ends every process of the prefix.

# Debian's wine64 package alone has no wine on PATH.
vvd_find_wine() {
    wine=$(command -v wine || true)
    [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
    [ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
    [ -n "$wine" ]
}

vvd_start_wine() {
    vvd_find_wine || { echo "no wine (wine, wine64)" >&2; return 1; }
    export WINEPREFIX="$VVD_ENV_DIR/prefix" WINEARCH=win64 WINEDEBUG=-all
    # Wine's menu builder would otherwise write below HOME.
    export HOME="$VVD_ENV_DIR/home" XDG_CONFIG_HOME="$VVD_ENV_DIR/home/.config"
    export XDG_DATA_HOME="$VVD_ENV_DIR/home/.local/share"
    # No Mono or Gecko installers, no menu entries.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    mkdir -p "$HOME"
    # The size the scenarios' viewer expects, as scripts/test's display has.
    [ -n "${DISPLAY:-}" ] || vvd_start_xvfb 1920x1080
    # The prefix is made here, where its notices (no 32-bit part) are not mistaken for a test's.
    "$wine" wineboot --init >/dev/null 2>&1 || true
}

vvd_stop_wine() {
    [ -n "${wineserver:-}" ] && "$wineserver" -k 2>/dev/null || true
}

# The Windows path of a file below the prefix's drive C, e.g. $(vvd_wine_unix 'C:\users').
vvd_wine_unix() {
    "$wine" winepath -u "$1" 2>/dev/null
}
