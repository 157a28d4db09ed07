#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (GL tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

export SDL_AUDIODRIVER=dummy SARNU_HEADLESS=1
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build --output-on-failure -j"$(nproc)"
