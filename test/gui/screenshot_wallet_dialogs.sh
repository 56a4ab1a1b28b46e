#!/usr/bin/env bash
# Saves pictures of the address book page (managing the sending addresses, picking a receiving
# one), the address editor, the passphrase dialog in its three wallet modes, the new-wallet
# dialog with and without an external signer, and the wallet controller's busy dialog and
# questions (create, restore, close, migrate), for a look by eye. The program cannot open them
# yet without a loaded wallet, so the interface's test classes draw them over a fake wallet.
#
#   test/gui/screenshot_wallet_dialogs.sh [build-dir] [output-dir]
#
# Needs a built test_halmiret_qt (ninja -C build test_halmiret_qt). Under Xvfb (xvfb-run) each
# window is saved as <name>.png and, with ImageMagick installed, the whole screen as
# <name>-screen.png; without xvfb-run the windows are rendered offscreen (no screen shots).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$build/gui-shots}"
binary="$build/bin/test_halmiret_qt"
[[ -x "$binary" ]] || { echo "no $binary; build the target test_halmiret_qt first" >&2; exit 1; }
mkdir -p "$out"
out="$(cd "$out" && pwd)"

if [[ "${SHOTS_INSIDE_DISPLAY:-}" == 1 ]]; then
  for class in AddressBookPageTests EditAddressDialogTests AskPassphraseDialogTests CreateWalletDialogTests WalletControllerTests; do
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
