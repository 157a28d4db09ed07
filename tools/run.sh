#!/usr/bin/env bash
# Installs what is missing, builds the player and plays the bundled show. Without a display it
# runs under Xvfb; without a sound card it uses SDL's dummy audio driver.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target Tarnel

if ! ls /dev/snd/pcm* >/dev/null 2>&1; then
  export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/Demos/Tarnel/Tarnel "$@"
fi
export SARNU_HEADLESS=1
exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/Demos/Tarnel/Tarnel "$@"
