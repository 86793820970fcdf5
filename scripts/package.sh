#!/usr/bin/env bash
# Builds the programs for each computer we ship for and writes the packages:
#   dist/flash-console-VERSION-linux-x86_64.tar.gz   Linux PC (x86-64)
#   dist/flash-console-VERSION-linux-arm64.tar.gz    Raspberry Pi OS 64-bit
#   dist/flash-console-VERSION-linux-armhf.tar.gz    Raspberry Pi OS 32-bit
#   dist/flash-console-VERSION-windows-x86_64.zip    Windows 10 and 11
#   dist/SHA256SUMS
# Each archive holds one folder flash-console-VERSION/ with the shipped
# programs (the list CMake writes, see cmake/shipped_programs.cmake) and
# LISEZMOI.txt. Builds go to build-package/PLATFORM/.
#
# The same sources give the same bytes: times are those of the last commit
# (SOURCE_DATE_EPOCH, when not given), entries are sorted, owners fixed, and
# no build path is left in the executables (checked).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"
jobs="$(nproc)"
build_root="build-package"
dist="dist"

scripts/install-dependencies.sh --all

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || {
    echo "package.sh: not a git checkout: give the sources' time as SOURCE_DATE_EPOCH" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "package.sh: no VERSION in the project() line of CMakeLists.txt" >&2; exit 1; }
folder="flash-console-$version"

# platform, toolchain file (empty: this machine's compiler), what `file` must say of each program
platforms=(
  "linux-x86_64||ELF 64-bit LSB executable, x86-64, .* statically linked"
  "linux-arm64|cmake/aarch64-linux-gnu.cmake|ELF 64-bit LSB executable, ARM aarch64, .* statically linked"
  "linux-armhf|cmake/arm-linux-gnueabihf.cmake|ELF 32-bit LSB executable, ARM, EABI5 .* statically linked"
  "windows-x86_64|cmake/mingw-w64-x86_64.cmake|PE32\+ executable \(console\) x86-64"
)

# Builds the shipped programs of one platform and lays out its folder in
# $build_root/stage/PLATFORM/.
stage() {
  local platform="$1" toolchain="$2" expected="$3"
  local build="$build_root/$platform"
  local options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
  [[ -n "$toolchain" ]] && options+=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/$toolchain")
  local log="$build_root/$platform.log"
  mkdir -p "$build"
  if ! cmake -S . -B "$build" "${options[@]}" > "$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  local programs=() targets=()
  mapfile -t programs < "$build/shipped-programs.txt"
  for program in "${programs[@]}"; do targets+=("${program%.exe}"); done
  if ! cmake --build "$build" -j"$jobs" --target "${targets[@]}" >> "$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi

  local staged="$build_root/stage/$platform"
  rm -rf "$staged"
  mkdir -p "$staged/$folder"
  for program in "${programs[@]}"; do
    local built="$build/bin/$program"
    local kind
    kind=$(file -b "$built")
    if ! grep -Eq "^$expected" <<< "$kind"; then
      echo "package.sh: $built is not what $platform needs: $kind" >&2
      exit 1
    fi
    if [[ "$platform" == linux-* ]] && objdump -T "$built" 2>&1 | grep -q "GLIBC_"; then
      echo "package.sh: $built needs the C library of the system it runs on" >&2
      exit 1
    fi
    if strings -a "$built" | grep -Fq "$source_dir"; then
      echo "package.sh: $built holds the path of the sources ($source_dir)" >&2
      exit 1
    fi
    install -m 0755 "$built" "$staged/$folder/$program"
  done
  if [[ "$platform" == windows-* ]]; then
    # Notepad wants CRLF; the byte order mark tells every Notepad it is UTF-8.
    { printf '\xEF\xBB\xBF'; sed 's/$/\r/' packaging/LISEZMOI.txt; } > "$staged/$folder/LISEZMOI.txt"
  else
    cp packaging/LISEZMOI.txt "$staged/$folder/LISEZMOI.txt"
  fi
  chmod 0644 "$staged/$folder/LISEZMOI.txt"
  chmod 0755 "$staged/$folder"
  find "$staged/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

archive() {
  local platform="$1"
  local staged="$build_root/stage/$platform"
  if [[ "$platform" == windows-* ]]; then
    local zip_file="$PWD/$dist/$folder-$platform.zip"
    rm -f "$zip_file"
    # Files only, in sorted order; -X: no owners nor extended times, so
    # each entry carries the DOS time of SOURCE_DATE_EPOCH in UTC.
    (cd "$staged" && find "$folder" -type f | sort | zip -X -9 -q -D "$zip_file" -@)
  else
    tar --sort=name --format=ustar --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
      -C "$staged" -cf - "$folder" | gzip -9 -n > "$dist/$folder-$platform.tar.gz"
  fi
}

started=$(date +%s)
rm -rf "$dist"
mkdir -p "$dist" "$build_root"
names=()
for entry in "${platforms[@]}"; do
  IFS='|' read -r platform toolchain expected <<< "$entry"
  echo "== $platform"
  stage "$platform" "$toolchain" "$expected"
  archive "$platform"
  if [[ "$platform" == windows-* ]]; then names+=("$folder-$platform.zip"); else names+=("$folder-$platform.tar.gz"); fi
done
(cd "$dist" && sha256sum "${names[@]}" > SHA256SUMS)
echo "Packages of version $version in $dist/ ($(($(date +%s) - started)) s):"
(cd "$dist" && ls -l "${names[@]}" SHA256SUMS | awk '{ printf "  %10d  %s\n", $5, $9 }')
