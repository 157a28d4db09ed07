#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (GL tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Xvfb resets itself whenever its last client leaves, and a client that connects during the reset
# loses its connection (a test then dies of SIGPIPE); the resets also make each connection several
# times slower. With the server's authority file in our scratch folder, xvfb-run has no folder of
# its own to clean up, so the exit code is always the command's.
xvfb=(xvfb-run -a -f "$scratch/Xauthority" -s "-screen 0 1920x1080x24 -noreset")

export SDL_AUDIODRIVER=dummy SARNU_HEADLESS=1
"${xvfb[@]}" ctest --test-dir build --output-on-failure -j"$(nproc)"

# A build outside the source tree, and its installation, must find their media. The player alone
# is built there, unoptimised to keep the step short, installed to another folder and run from
# it for a few frames.
cmake -S . -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
      -DSARNU_BUILD_TESTS=OFF -DSARNU_BUILD_BENCHMARKS=OFF > "$scratch/configure.log"
cmake --build "$scratch/build" --target Tarnel > "$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
cmake --install "$scratch/build" --prefix "$scratch/install" > /dev/null
if ! (cd "$scratch/install" && TARNEL_QUIT_FRAME=45 timeout 600 \
      "${xvfb[@]}" ./Tarnel > "$scratch/player.log" 2>&1) ||
   ! grep -q "OpenGL initialized with context 4.5 (Core Profile)" "$scratch/player.log" ||
   [ ! -f "$scratch/install/Splash-Loader.bmp" ] ||
   grep -q "unable to load font" "$scratch/player.log"; then
  echo "The installed player did not run from its own folder:"
  cat "$scratch/player.log"
  exit 1
fi

# The CPU-only tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARNU_SANITIZE=ON \
      -DSARNU_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize --target CoreTests
./build-sanitize/tests/CoreTests

# The archive reader fuzzed for half a minute (libFuzzer, clang, AddressSanitizer and UBSan), from the
# committed seed corpus; new inputs go to a scratch folder, a crashing input to build-fuzz/.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSARNU_BUILD_FUZZERS=ON -DSARNU_BUILD_TESTS=OFF -DSARNU_BUILD_BENCHMARKS=OFF
cmake --build build-fuzz --target ArchiveFuzzer DDSFuzzer AssetFuzzer ObjFuzzer GltfFuzzer ProjectFuzzer
fuzz_corpus="$scratch/fuzz"
mkdir -p "$fuzz_corpus"
# -close_fd_mask=2 silences the engine's log lines; libFuzzer and the sanitizers still report.
./build-fuzz/fuzz/ArchiveFuzzer -max_total_time=30 -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -dict=fuzz/archive.dict -artifact_prefix=build-fuzz/ \
      "$fuzz_corpus" fuzz/corpus/archive
# The DDS reader and the asset import with image decoding, half a minute each, the same way.
fuzz_dds="$fuzz_corpus/dds" fuzz_asset="$fuzz_corpus/asset" fuzz_obj="$fuzz_corpus/obj" fuzz_gltf="$fuzz_corpus/gltf"
fuzz_project="$fuzz_corpus/project"
mkdir -p "$fuzz_dds" "$fuzz_asset" "$fuzz_obj" "$fuzz_gltf" "$fuzz_project"
./build-fuzz/fuzz/DDSFuzzer -max_total_time=30 -timeout=10 -max_len=4096 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$fuzz_dds" fuzz/corpus/dds
./build-fuzz/fuzz/AssetFuzzer -max_total_time=30 -timeout=10 -max_len=8192 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$fuzz_asset" fuzz/corpus/asset
# The OBJ reader and the glTF import (without GL), 25 seconds each, seeded with our own files and
# the test-model package's files.
./build-fuzz/fuzz/ObjFuzzer -max_total_time=25 -timeout=10 -max_len=8192 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -dict=fuzz/obj.dict -artifact_prefix=build-fuzz/ \
      "$fuzz_obj" fuzz/corpus/obj /usr/share/assimp/models/OBJ
./build-fuzz/fuzz/GltfFuzzer -max_total_time=25 -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -dict=fuzz/gltf.dict -artifact_prefix=build-fuzz/ \
      "$fuzz_gltf" fuzz/corpus/gltf /usr/share/assimp/models/glTF2
# The project reader and writer for 30 seconds, from the tests' project files and the archive's
# seeds.
./build-fuzz/fuzz/ProjectFuzzer -max_total_time=30 -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -dict=fuzz/project.dict -artifact_prefix=build-fuzz/ \
      "$fuzz_project" tests/data/projects fuzz/corpus/archive
