#!/bin/bash -eu
# Builds the fuzz targets in the OSS-Fuzz convention: the compiler and its flags from $CC, $CXX,
# $CFLAGS and $CXXFLAGS, the engine from $LIB_FUZZING_ENGINE, the sources in
# $SRC/platformconfigdxe, and into $OUT each target with <target>_seed_corpus.zip, its
# dictionary and <target>.options, beside the files the targets read at run time (the images
# with their maps, the host builds) and the shared libraries they need that the runner lacks.
SOURCE=$SRC/platformconfigdxe
BUILD=${WORK:-$(mktemp -d)}/platformconfigdxe-build
TARGETS=(format_text_fuzz board_file_fuzz pe_image_fuzz board_run_fuzz board_run_image_fuzz)

cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_BUILD_RPATH='$ORIGIN/lib' \
  -DPLATFORM_FUZZING_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$BUILD" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${TARGETS[@]}" PlatformConfigDxeHost PlatformConfigDxeHostDebug

FUZZ=$BUILD/tests/fuzz
mkdir -p "$OUT/lib"
for T in "${TARGETS[@]}"; do
  cp "$FUZZ/$T" "$OUT/"
  # Shared libraries from the distribution that the runner does not have (the emulator's).
  ldd "$FUZZ/$T" | awk '/libunicorn/ { print $3 }' | xargs -r -I{} cp -L {} "$OUT/lib/"
done
cp "$BUILD"/PlatformConfigDxe.efi "$BUILD"/PlatformConfigDxe.map "$BUILD"/PlatformConfigDxeDebug.efi \
   "$BUILD"/PlatformConfigDxeDebug.map "$BUILD"/libPlatformConfigDxeHost.so "$BUILD"/libPlatformConfigDxeHostDebug.so "$OUT/"

# Seeds, one zip per target (flat: the engine unpacks each into a folder of inputs).
SEEDS=$(mktemp -d)
seed_zip() {  # target, then the folders or files whose inputs seed it
  local Target=$1 Dir=$SEEDS/$1
  shift
  mkdir -p "$Dir"
  for S in "$@"; do
    if [ -d "$S" ]; then cp "$S"/* "$Dir/"; else cp "$S" "$Dir/"; fi
  done
  (cd "$Dir" && zip -q -j "$OUT/${Target}_seed_corpus.zip" ./*)
}
seed_zip format_text_fuzz "$SOURCE/tests/fuzz/seeds"
seed_zip board_file_fuzz "$FUZZ/board_file_fuzz.seeds" "$SOURCE/tests/boardsim/boards" "$SOURCE/tests/fuzz/board-seeds"
seed_zip pe_image_fuzz "$BUILD/PlatformConfigDxe.efi" "$BUILD/PlatformConfigDxeDebug.efi"
"$FUZZ/board_run_fuzz" -make_seeds="$SEEDS/board_run" -seed_boards="$SOURCE/tests/boardsim/boards" >/dev/null
seed_zip board_run_fuzz "$SEEDS/board_run"
"$FUZZ/board_run_image_fuzz" -make_seeds="$SEEDS/board_run_image" -seed_boards="$SOURCE/tests/boardsim/boards" >/dev/null
seed_zip board_run_image_fuzz "$SEEDS/board_run_image"
rm -rf "$SEEDS"

# Dictionaries and options: a run over 60 s or 1 GiB of host memory is a finding.
cp "$SOURCE/tests/fuzz/board_file.dict" "$OUT/board_file_fuzz.dict"
for T in "${TARGETS[@]}"; do
  {
    echo "[libfuzzer]"
    echo "timeout = 60"
    echo "rss_limit_mb = 1024"
    echo "detect_leaks = 1"
    case $T in
      board_file_fuzz) echo "dict = board_file_fuzz.dict" ;;
      board_run_fuzz | board_run_image_fuzz) echo "max_len = 8192" ;;
    esac
  } > "$OUT/$T.options"
done
