#!/usr/bin/env bash
# Builds the configurations of the tool and runs their tests, one stage per
# configure preset, in this order:
#   windows   the Windows build cross-built with MinGW-w64: its unit tests under Wine
#   aarch64   Linux on 64-bit ARM, cross-built: its unit tests under qemu-user
#   armhf     Linux on 32-bit ARM, cross-built: its unit tests under qemu-user
#   default   the Linux build: unit tests, the end-to-end table, the fault sweep;
#             and against each build cross-built in the same run (Windows under
#             Wine, ARM under qemu-user) the same table and the parity test,
#             for Windows the INI reader comparison, for armhf an input past 4 GiB
#   sanitize  the Linux suite again under AddressSanitizer and UBSan
#   fuzz      each libFuzzer target for a bounded time
#
#   bash scripts/test.sh                  every stage, then the four packages
#   bash scripts/test.sh armhf default    only these stages (in the order above),
#                                         installing only what they need
#
# Prints a line per stage and the count of skipped tests per reason; a stage that
# fails prints the output of its failed tests (or its whole log). The logs
# stay in build/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

all_stages=(windows aarch64 armhf default sanitize fuzz)
declare -A needs=(
    # binutils of each processor: the tests map report locations with addr2line
    # and read the Windows resources back with objdump.
    [windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64"
    [aarch64]="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static"
    [armhf]="g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static"
    # The replacement tests make an exFAT stick, set a default ACL and an
    # append-only folder (on an ext4 image where TMPDIR has no such flag).
    [default]="exfat-fuse exfatprogs acl e2fsprogs"
    [sanitize]="exfat-fuse exfatprogs acl e2fsprogs"
    [fuzz]="clang clang-14 libclang-rt-14-dev"
)

declare -A chosen=()
for name in "$@"; do
    [ -n "${needs[$name]+set}" ] || { echo "No stage $name; the stages: ${all_stages[*]}" >&2; exit 2; }
    chosen[$name]=1
done
stages=()
for name in "${all_stages[@]}"; do
    if [ $# -eq 0 ] || [ -n "${chosen[$name]:-}" ]; then stages+=("$name"); fi
done

packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev googletest)
for name in "${stages[@]}"; do
    # shellcheck disable=SC2206  # a list of words
    packages+=(${needs[$name]})
done
ensure_packages "${packages[@]}"

logs=build/logs
mkdir -p "$logs"
passed=0
skipped=0

# Runs one step quietly; on failure shows what failed and stops.
step() {
    local name=$1
    shift
    if ! "$@" >"$logs/$name.log" 2>&1; then
        echo "FAILED: $name (log: $logs/$name.log)"
        local failed
        failed=$(sed -nE 's/^[[:space:]]+([0-9]+) - .* \((Failed|Timeout|SEGFAULT|Not Run|Exception|Subprocess aborted)\)$/\1/p' \
            "$logs/$name.log")
        if [ -n "$failed" ]; then
            # The verbose output of the failed tests alone.
            local number
            for number in $failed; do grep -E "^$number: " "$logs/$name.log" || true; done
            grep -E 'tests passed, [0-9]+ tests failed out of|\((Failed|Timeout|SEGFAULT|Not Run|Exception|Subprocess aborted)\)$' \
                "$logs/$name.log" || true
        else
            grep -Ev '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$logs/$name.log" || true
        fi
        exit 1
    fi
}

# Prints how many tests of a ctest log each build skipped for each reason
# they gave; the names stay in the log.
list_skipped() {
    local log=$1 number name reason build
    while read -r number name; do
        reason=$(grep -E "^$number: " "$log" | grep -A1 -E ': Skipped$' | sed -n 2p | sed -E "s/^$number: //")
        build=$(sed -nE 's/^(windows|aarch64|armhf)\..*/\1/p' <<<"$name")
        echo "${build:-this build}: ${reason:-no reason given}"
    done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): ([^ ]+) .*Skipped.*/\1 \2/p' "$log") |
        sort | uniq -c | sed -E 's/^ *([0-9]+) (.*)/  skipped \1 on \2/'
}

# Builds and tests one preset, and prints its line.
stage() {
    local preset=$1
    shift
    step "$preset-configure" cmake --preset "$preset" "$@"
    step "$preset-build" cmake --build --preset "$preset"
    step "$preset-test" ctest --preset "$preset" --verbose
    local log=$logs/$preset-test.log total skips
    total=$(sed -nE 's/.*tests passed, [0-9]+ tests failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
    skips=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*Skipped' "$log" || true)
    passed=$((passed + total - skips))
    skipped=$((skipped + skips))
    echo "$preset: $((total - skips)) passed, 0 failed, $skips skipped"
    list_skipped "$log"
}

# The default stage tests each build cross-built in this run beside itself.
cross_dirs=()
for name in windows aarch64 armhf; do
    dir=
    [[ " ${stages[*]} " == *" $name "* ]] && dir=$PWD/build/$name
    cross_dirs+=("-DVORENDIX_${name^^}_DIR=$dir")
done

made=()
for name in "${stages[@]}"; do
    if [ "$name" = default ]; then
        stage default "${cross_dirs[@]}"
    else
        stage "$name"
    fi
done
# A package holds one folder with both programs and the files the README
# names beside them.
package_holds_everything() {
    local package=$1 suffix=$2 listing folder file missing=()
    listing=$(cmake -E tar tf "$package") || return 1
    folder=${package##*/}
    folder=${folder%.tar.gz}
    folder=${folder%.zip}
    for file in "Vorendix$suffix" "VorendixCheck$suffix" Config.ini Test.bin README.md LICENSE CHANGELOG.md; do
        grep -qxF "$folder/$file" <<<"$listing" || missing+=("$file")
    done
    [ ${#missing[@]} -eq 0 ] || { echo "$package lacks ${missing[*]}"; return 1; }
}

# Every shipped build must package.
for name in "${stages[@]}"; do
    case $name in
        windows | aarch64 | armhf | default)
            step "package-$name" cpack --preset "$name"
            package=$(sed -nE 's/^CPack: - package: (.*\/Vorendix-[^ ]+) generated\.$/\1/p' "$logs/package-$name.log")
            suffix=
            [ "$name" = windows ] && suffix=.exe
            step "package-$name-contents" package_holds_everything "$package" "$suffix"
            made+=("${package##*/}")
            ;;
    esac
done
[ ${#made[@]} -gt 0 ] && echo "packages: ${made[*]}"
echo "tests: $passed passed, 0 failed, $skipped skipped"  # a failure has stopped the script before this
