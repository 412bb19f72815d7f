# Sourced by scripts/test and scripts/run: starts a private X display, D-Bus session and an
# unlocked keyring under a temporary HOME, and stops them again on exit.
# Expects: VVD_ENV_DIR (a fresh folder). Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME.

vvd_pids=()
vvd_stop_env() {
    for pid in "${vvd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
    [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
}

# Xvfb picks a free display number itself and writes it once it accepts clients: no number
# guessed here that a run beside this one could take too.
vvd_start_xvfb() {  # vvd_start_xvfb WIDTHxHEIGHT
    local number_file log pid number
    number_file=$(mktemp "$VVD_ENV_DIR/xvfb-display.XXXXXX")
    log="$number_file.log"
    Xvfb -displayfd 3 -screen 0 "${1:-1920x1080}x24" -nolisten tcp -noreset 3>"$number_file" \
        >"$log" 2>&1 &
    pid=$!
    vvd_pids+=("$pid")
    # Only a deadline for a server that never reports: the wait is for its number.
    for _ in $(seq 1 600); do
        # read succeeds on a whole line only: the number is written when it ends.
        if IFS= read -r number <"$number_file"; then
            export DISPLAY=":$number"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "Xvfb did not report a display (see $log)" >&2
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
