#!/usr/bin/env bash
# Makes seed files for one decoder route with ffmpeg and flac, then runs its fuzz target on them
# for a few seconds (libFuzzer's own options; the mutation driver reads the same ones).
#
# Usage: run_fuzz.sh FUZZ_BINARY wav|flac|mp3 [SECONDS]
set -euo pipefail
binary=$1 route=$2 seconds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus"
tone() { ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=0.05" "$@"; }
case $route in
wav)
    tone -c:a pcm_u8 "$work/seeds/u8.wav"
    tone -ac 2 -c:a pcm_s16le "$work/seeds/s16.wav"
    tone -c:a pcm_s24le -write_bext 1 "$work/seeds/s24.wav"
    tone -c:a pcm_s32le -rf64 auto "$work/seeds/s32.wav"
    tone -c:a pcm_f32le "$work/seeds/f32.wav"
    tone -c:a pcm_f64le "$work/seeds/f64.wav"
    ;;
flac)
    tone -ac 2 -c:a pcm_s16le "$work/s16.wav"
    flac -s -o "$work/seeds/s16.flac" "$work/s16.wav"
    tone -c:a pcm_s24le "$work/s24.wav"
    flac -s -o "$work/seeds/s24.flac" "$work/s24.wav"
    ;;
mp3)
    tone -b:a 64k "$work/seeds/cbr.mp3"
    tone -ac 2 -q:a 5 "$work/seeds/vbr.mp3"
    ;;
*) echo "unknown route $route" >&2; exit 2 ;;
esac
# The seeds go first, as libFuzzer's read-only corpus after the writable one.
"$binary" -max_total_time="$seconds" -seed=1 -rss_limit_mb=1024 -timeout=10 "$work/corpus" "$work/seeds"
