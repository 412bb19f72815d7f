# Sourced by scripts/test and scripts/run: starts a private X display, D-Bus session and an
# unlocked keyring under a temporary HOME, and stops them again on exit.
# Expects: VVD_ENV_DIR (a fresh folder). Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME.

vvd_pids=()
vvd_stop_env() {
    for pid in "${vvd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
    [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
}

vvd_free_display() {
    local n
    for n in $(seq 90 140); do
        if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo "$n"; return; fi
    done
    echo 199
}

vvd_start_xvfb() {  # vvd_start_xvfb WIDTHxHEIGHT
    local n
    n=$(vvd_free_display)
    Xvfb ":$n" -screen 0 "${1:-1920x1080}x24" -nolisten tcp -noreset >"$VVD_ENV_DIR/xvfb.log" 2>&1 &
    vvd_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "Xvfb did not start on $DISPLAY" >&2
    return 1
}

vvd_start_keyring() {
    export HOME="$VVD_ENV_DIR/home"
    export XDG_RUNTIME_DIR="$VVD_ENV_DIR/run"
    export XDG_DATA_HOME="$HOME/.local/share"
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
    chmod 700 "$XDG_RUNTIME_DIR"
    eval "$(dbus-launch --sh-syntax)"
    export DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_PID
    # A non-empty password creates and unlocks the "login" keyring, the default collection.
    eval "$(printf 'vvd-test-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
    export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
    for _ in $(seq 1 50); do
        secret-tool search --all vvd probe >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 0
}
