#!/usr/bin/env bash
# Saves pictures of the start-up dialogs (the data-directory chooser in its main states, the
# about box, the command-line options window and the shutdown window) for a look by eye.
#
#   test/gui/screenshot_dialogs.sh [build-dir] [output-dir]
#
# Needs a built test_halmiret_qt (ninja -C build test_halmiret_qt). Under Xvfb (xvfb-run) each
# window is saved as <name>.png and, with ImageMagick installed, the whole screen as
# <name>-screen.png; without xvfb-run the windows are rendered offscreen (no screen shots).
#
#   test/gui/screenshot_dialogs.sh --screens [build-dir] [output-dir]
#
# instead looks at the real program on small and scaled screens (see screens() below).
set -euo pipefail

mode=test-classes
if [[ "${1:-}" == --screens ]]; then
  mode=screens
  shift
fi

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$build/gui-shots}"
binary="$build/bin/test_halmiret_qt"
[[ "$mode" == screens || -x "$binary" ]] || { echo "no $binary; build the target test_halmiret_qt first" >&2; exit 1; }
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# --- The real program on small and scaled screens -------------------------------------------
# test/gui/screenshot_dialogs.sh --screens [build-dir] [output-dir]
# starts build/bin/halmiret-qt -regtest on a fresh data directory under Xvfb with openbox at
# 1280x800, at 1366x768 with QT_SCALE_FACTOR=1.5 and at 1920x1080 with QT_SCALE_FACTOR=2, each
# fresh and again with the geometry it saved; opens every dialog and window by its keys (Options
# on each of its tabs), saves <screen>_<name>.png and prints a line "OFF-SCREEN" for each window
# whose frame leaves the screen (the exit status counts them). Besides the dialogs of the menus it shows the sync
# overlay of the fresh start, a transaction's details and a PSBT loaded from a file. Needs
# Xvfb, openbox, xdotool, xwininfo, xprop, curl, base64, python3 and ImageMagick's import.
# DISPLAY_NUMBER (default 81) picks the display; SCREENS (for example "1366x768:1.5") the
# sizes and scale factors.
screens() {
  # A window that is already gone, or a key that finds no target, is no reason to stop.
  set +e
  local display=":${DISPLAY_NUMBER:-81}" failures=0
  for tool in Xvfb openbox xdotool xwininfo xprop curl import base64 python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
  local program="$build/bin/halmiret-qt"
  [[ -x "$program" ]] || { echo "no $program; build the target halmiret-qt first" >&2; exit 1; }
  local datadir
  datadir="$(mktemp -d /tmp/halmiret_screens_XXXXXX)"
  local xvfb="" wm="" pid=""
  finish() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null
    rm -rf "$datadir"
  }
  trap finish EXIT

  free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  }
  rpc() {
    # Without the cookie the program has gone: curl would ask for a password.
    [[ -f "$run/regtest/.cookie" ]] || return 1
    curl -s --user "$(cat "$run/regtest/.cookie")" --data-binary \
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":${2:-[]}}" "http://127.0.0.1:$port/${3:-}"
  }
  # The main window, found by its title when the program starts (a wallet later joins the title).
  local main=""
  main_window() { echo "$main"; }
  # Every visible window of the program must lie on the screen, frame included.
  check() {
    local name=$1 w
    for w in $(xdotool search --onlyvisible --pid "$pid" --name . 2>/dev/null); do
      local info x y width height l r t b
      info=$(xwininfo -id "$w")
      x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
      y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
      width=$(awk '/^  Width/ {print $2}' <<<"$info")
      height=$(awk '/^  Height/ {print $2}' <<<"$info")
      read -r l r t b < <(xprop -id "$w" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ,)
      l=${l:-0} r=${r:-0} t=${t:-0} b=${b:-0}
      if (( x - l < 0 || y - t < 0 || x + width + r > screen_width || y + height + b > screen_height )); then
        echo "OFF-SCREEN $tag $name: \"$(xdotool getwindowname "$w")\" ${width}x${height}+$x+$y frame $l,$r,$t,$b"
        failures=$((failures + 1))
      fi
    done
  }
  shoot() {
    sleep "${2:-1.5}"
    check "$1"
    import -window root "$out/${tag}_$1.png"
    echo "$out/${tag}_$1.png"
  }
  keys() { local k; for k in "$@"; do xdotool key --delay 120 "$k"; sleep 0.3; done; }
  focus_main() { xdotool windowactivate --sync "$(main_window)" 2>/dev/null; sleep 0.2; }
  # Closes every window but the main window, as Escape or the window manager's close would.
  close_others() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$pid" --name . 2>/dev/null); do
      [[ "$w" == "$main" ]] && continue
      local key
      for key in Escape alt+F4; do
        sleep 0.5
        xdotool search --onlyvisible --pid "$pid" --name . 2>/dev/null | grep -qx "$w" || break
        xdotool windowactivate --sync "$w" 2>/dev/null
        # Never the main window: closing it would end the program.
        [[ "$(xdotool getactivewindow)" == "$w" ]] && xdotool key "$key"
      done
    done
  }
  start() {
    pid=""
    # Ports free now: a port another program holds ends the start in an error box, no window.
    port=$(free_port)
    QT_SCALE_FACTOR=$scale "$program" -regtest -server "-datadir=$run" "-guisettingsdir=$run/gui" "-rpcport=$port" \
      "-port=$(free_port)" -listen=0 -listenonion=0 -dnsseed=0 -fixedseeds=0 -choosedatadir=0 >"$run/output.txt" 2>&1 &
    pid=$!

    for _ in $(seq 150); do
      [[ -f "$run/regtest/.cookie" ]] && rpc getblockcount | grep -q '"result"' && break
      sleep 0.2
    done
    sleep 2
    main=$(xdotool search --onlyvisible --pid "$pid" --name "^Halmiret - \\[regtest\\]$" | head -1)
    # Without its window nothing below is looked at: that is no pass.
    if [[ -z "$main" ]]; then
      echo "NO MAIN WINDOW $tag: see $out/${tag}_start.png"
      import -window root "$out/${tag}_start.png"
      failures=$((failures + 1))
    fi
  }
  stop() {
    rpc stop >/dev/null
    wait "$pid"
    pid=""
  }
  dialogs() {
    local entry
    for entry in "options:alt+s o" "about:alt+h a" "command_line_options:alt+h c" "sign_message:alt+f m" \
      "verify_message:alt+f v" "open_uri:alt+f u" "create_wallet:alt+f Return" "encrypt_wallet:alt+s e" \
      "sweep:alt+f s" "sending_addresses:alt+w s" "receiving_addresses:alt+w r" "network_watch:alt+w w" \
      "pool_statistics:alt+w m Return" "block_view:alt+w v" "node_information:ctrl+shift+d ctrl+i" \
      "node_console:ctrl+shift+c" "node_traffic:ctrl+n" "node_peers:ctrl+p"; do
      focus_main
      # shellcheck disable=SC2086
      keys ${entry#*:}
      shoot "${entry%%:*}" 2
      # Options on each of its other tabs too: the dialog takes the height of the page shown.
      if [[ "${entry%%:*}" == options ]]; then
        local tab
        for tab in 2 3 4 5 6 7 8; do
          keys ctrl+Tab
          shoot "options_tab$tab" 1
        done
      fi
      [[ "${entry%%:*}" == node_* && "${entry%%:*}" != node_peers ]] || close_others
    done
    # A payment request, and a payment up to its confirmation (cancelled there).
    focus_main
    keys alt+3 alt+l
    xdotool type --delay 5 "Invoice 42"
    keys alt+a
    xdotool type --delay 5 "2.5"
    keys alt+r
    shoot receive_request 2
    close_others
    local payee
    payee=$(rpc getnewaddress '[]' "wallet/w" | sed 's/.*"result":"\([^"]*\)".*/\1/')
    focus_main
    keys alt+2 alt+t ctrl+a
    xdotool type --delay 5 "$payee"
    keys alt+m ctrl+a
    xdotool type --delay 5 "1.25"
    shoot send_page 1
    keys alt+e
    shoot send_confirmation 2
    keys Escape
    close_others
    # Coin control, from the button at the top left of the send page.
    focus_main
    keys alt+2
    xdotool mousemove --window "$(main_window)" "$(awk "BEGIN {print int(59 * $scale)}")" \
      "$(awk "BEGIN {print int(121 * $scale)}")" click 1
    shoot coin_control 2
    close_others
    # The details of the newest transaction, by a double click on the history's first row.
    focus_main
    keys alt+4
    xdotool mousemove --window "$(main_window)" "$(awk "BEGIN {print int(209 * $scale)}")" \
      "$(awk "BEGIN {print int(133 * $scale)}")" click --repeat 2 --delay 80 1
    shoot transaction_details 2
    close_others
    # A PSBT of the wallet, loaded from a file through the file dialog.
    local psbt
    psbt=$(rpc walletcreatefundedpsbt "[[], [{\"$payee\": 1.5}]]" "wallet/w" | sed 's/.*"psbt":"\([^"]*\)".*/\1/')
    base64 -d <<<"$psbt" >"$run/payment.psbt"
    focus_main
    keys alt+f l
    sleep 1
    xdotool type --delay 5 "$run/payment.psbt"
    keys Return
    shoot psbt 2
    close_others
  }
  # The first-start chooser, on a home of its own so that no data directory exists yet; Cancel
  # ends the program before it writes anything.
  intro() {
    mkdir -p "$run/home"
    HOME="$run/home" QT_SCALE_FACTOR=$scale "$program" -regtest "-guisettingsdir=$run/intro" -choosedatadir=1 \
      >"$run/intro.txt" 2>&1 &
    pid=$!
    sleep 4
    shoot intro 0
    xdotool key Escape
    sleep 2
    kill "$pid" 2>/dev/null
    wait "$pid"
    pid=""
  }

  local setup
  for setup in ${SCREENS:-1280x800:1 1366x768:1.5 1920x1080:2}; do
    local size=${setup%%:*} scale=${setup##*:}
    local screen_width=${size%%x*} screen_height=${size##*x}
    Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    sleep 1
    export DISPLAY=$display
    openbox >/dev/null 2>&1 &
    wm=$!
    sleep 1
    local run="$datadir/$size" port=""
    mkdir -p "$run/gui/Halmiret"
    # Coin control and the PSBT controls are off by default.
    printf '[General]\nfCoinControlFeatures=true\nenable_psbt_controls=true\n' >"$run/gui/Halmiret/Halmiret-Qt-regtest.ini"
    local tag="${size}x${scale}_fresh"
    intro
    start
    # The sync overlay over the main window, while the fresh chain is behind.
    shoot modal_overlay 1
    focus_main
    keys Escape
    rpc createwallet '["w"]' >/dev/null
    local mined
    mined=$(rpc getnewaddress '[]' "wallet/w" | sed 's/.*"result":"\([^"]*\)".*/\1/')
    rpc generatetoaddress "[102, \"$mined\"]" >/dev/null
    sleep 1
    shoot main 1
    dialogs
    stop
    # Again with the geometry each window saved.
    tag="${size}x${scale}_saved"
    start
    rpc loadwallet '["w"]' >/dev/null
    sleep 1
    shoot main 1
    dialogs
    stop
    kill "$wm" "$xvfb" 2>/dev/null
    wait "$wm" "$xvfb" 2>/dev/null
    wm="" xvfb=""
  done
  echo "$failures windows off the screen (or programs without a window)"
  exit $((failures > 0))
}

if [[ "$mode" == screens ]]; then
  screens
fi

if [[ "${SHOTS_INSIDE_DISPLAY:-}" == 1 ]]; then
  for class in IntroTests UtilityDialogTests; do
    HALMIRET_GUI_SHOTS="$out" "$binary" "$class" screenshots
  done
  exit 0
fi

if command -v xvfb-run >/dev/null; then
  SHOTS_INSIDE_DISPLAY=1 QT_QPA_PLATFORM=xcb timeout 300 \
    xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$out"
else
  SHOTS_INSIDE_DISPLAY=1 QT_QPA_PLATFORM=offscreen timeout 300 "$0" "$build" "$out"
fi
echo "pictures in $out:"
ls -1 "$out"
