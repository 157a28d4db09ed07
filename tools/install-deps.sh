#!/usr/bin/env bash
# Installs the Debian packages that the build, the player and the tests need,
# only when something is missing. Never asks questions.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libsdl2-mixer-dev libglew-dev libglm-dev
  duktape-dev libstb-dev libtinygltf-dev nlohmann-json3-dev libimgui-dev
  xvfb xauth mesa-utils libgl1-mesa-dri libgl-dev
  fonts-open-sans
  clang libclang-rt-14-dev
  rapidjson-dev libtbb-dev iso-codes
  sound-theme-freedesktop libnvtt-bin
  assimp-testmodels libassimp-dev
  libboost-dev libvorbis-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
