#!/usr/bin/env bash
# Makes the Similar Audio corpus: each distinct recording of the Debian sound packages once (the
# same recording shipped in two packages is taken once), and variants of it made by sox, lame,
# flac and ffmpeg, one per kind that must or must never be grouped with it.
# Usage: similar_corpus.sh OUT_DIR [MAX_RECORDINGS]   writes OUT_DIR/list.tsv:
#   path <TAB> recording <TAB> kind <TAB> 1 when it must group with its recording's master, else 0
set -euo pipefail
out=${1:?output folder}
max=${2:-1000}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Distinct recordings: copies of one recording share their exact length, different ones never do
# in these packages (checked by the difference of their samples).
declare -A seen
sources=()
while IFS= read -r f; do
  d=$(soxi -D "$f" 2>/dev/null) || continue
  [[ -n ${seen[$d]:-} ]] && continue
  seen[$d]=1
  sources+=("$f")
done < <(find /usr/share/sounds -type f \( -name '*.wav' -o -name '*.oga' \) | sort)
sources=("${sources[@]:0:$max}")

make_one() {
  local out=$1 n=$2 src=$3 other=$4
  local d="$out/r$n"
  mkdir -p "$d"
  local m="$d/master.wav"
  sox -q "$src" -b 16 "$m"
  local ch
  ch=$(soxi -c "$m")
  local q="sox -q -D"
  g() { echo -e "$1\tr$n\t$2\t1"; }
  # A variant that must never group is kept only when it differs audibly from the master: the
  # difference of their samples no more than 30 dB under the master (sox's tempo leaves a sound
  # shorter than its segment as it was, a low-pass leaves a sound without high partials, a mix
  # with a sound that is silent meanwhile leaves it as it was); both are compared
  # as the fingerprint sees them, at 8 kHz and brought to one peak.
  v() {
    local diff level
    diff=$(sox -m "|sox $m -p rate 8000 gain -n" -v -1 "|sox $1 -p rate 8000 gain -n" -n stat 2>&1 |
      awk '/RMS.*amplitude/ {print $3}')
    level=$(sox "$m" -n rate 8000 gain -n stat 2>&1 | awk '/RMS.*amplitude/ {print $3}')
    if awk -v d="$diff" -v l="$level" 'BEGIN { exit !(d > l * 0.0316) }'; then
      echo -e "$1\tr$n\t$2\t0"
    else
      rm -f "$1"
    fi
  }
  {
    echo -e "$m\tr$n\tmaster\t1"
    for r in 8000 22050 48000 96000 192000; do $q "$m" -r $r "$d/rate$r.wav" && g "$d/rate$r.wav" rate; done
    sox -q "$m" -b 8 "$d/bits8.wav" && g "$d/bits8.wav" bits8_dither
    $q "$m" -b 24 "$d/bits24.wav" && g "$d/bits24.wav" bits
    $q "$m" -b 32 -e signed-integer "$d/bits32.wav" && g "$d/bits32.wav" bits
    $q "$m" -b 32 -e floating-point "$d/float32.wav" && g "$d/float32.wav" float
    $q "$m" -b 64 -e floating-point "$d/float64.wav" && g "$d/float64.wav" float
    $q "$m" "$d/copy.aiff" && g "$d/copy.aiff" aiff
    flac -s -f -o "$d/copy.flac" "$m" && g "$d/copy.flac" flac
    lame --quiet -b 128 "$m" "$d/copy.mp3" && g "$d/copy.mp3" mp3_128
    ffmpeg -v quiet -y -i "$m" -c:a aac -b:a 128k "$d/copy.m4a" && g "$d/copy.m4a" aac_128
    ffmpeg -v quiet -y -i "$m" -c:a libvorbis -q:a 4 "$d/copy.ogg" && g "$d/copy.ogg" vorbis
    ffmpeg -v quiet -y -i "$m" -af volume=12dB -c:a pcm_f32le "$d/up12.wav" && g "$d/up12.wav" level
    $q "$m" "$d/down12.wav" gain -12 && g "$d/down12.wav" level
    $q "$m" "$d/head2s.wav" pad 2 0 && g "$d/head2s.wav" silence
    $q "$m" "$d/tail2s.wav" pad 0 2 && g "$d/tail2s.wav" silence
    $q "$m" "$d/head100ms.wav" pad 0.1 0 && g "$d/head100ms.wav" silence
    if [[ $ch == 2 ]]; then
      $q "$m" "$d/mono.wav" remix - && g "$d/mono.wav" mono_fold
    else
      $q "$m" "$d/stereo.wav" remix 1 1 && g "$d/stereo.wav" mono_fold
    fi
    $q "$m" "$d/pitch_up.wav" pitch 50 && v "$d/pitch_up.wav" pitch50
    $q "$m" "$d/pitch_down.wav" pitch -50 && v "$d/pitch_down.wav" pitch50
    $q "$m" "$d/tempo_up.wav" tempo 1.03 && v "$d/tempo_up.wav" tempo3
    $q "$m" "$d/tempo_down.wav" tempo 0.97 && v "$d/tempo_down.wav" tempo3
    $q "$m" "$d/reversed.wav" reverse && v "$d/reversed.wav" reversed
    $q "$m" "$d/lowpass.wav" lowpass 1000 && v "$d/lowpass.wav" lowpass1k
    # Truncated: 6 % of the audible sound cut from its head, and from its tail.
    $q "$m" "$d/audible.wav" silence 1 0.002 -30d reverse silence 1 0.002 -30d reverse
    local a
    a=$(soxi -D "$d/audible.wav")
    $q "$d/audible.wav" "$d/cut_head.wav" trim "$(echo "$a * 0.06" | bc -l)" &&
      v "$d/cut_head.wav" truncated6
    $q "$d/audible.wav" "$d/cut_tail.wav" trim 0 "$(echo "$a * 0.94" | bc -l)" &&
      v "$d/cut_tail.wav" truncated6
    rm -f "$d/audible.wav"
    # Mixed with another recording brought to the same length and rate.
    $q "$other" -c "$ch" -r "$(soxi -r "$m")" -b 16 "$d/other.wav" trim 0 "$(soxi -D "$m")" pad 0 "$(soxi -D "$m")"
    $q "$d/other.wav" "$d/other_fit.wav" trim 0 "$(soxi -D "$m")" gain -n -3
    $q "$m" "$d/master_norm.wav" gain -n -3
    $q -m "$d/master_norm.wav" "$d/other_fit.wav" "$d/mixed.wav" && v "$d/mixed.wav" mixed
    $q -m "$d/master_norm.wav" -v 0.3 "$d/other_fit.wav" "$d/mixed_quiet.wav" && v "$d/mixed_quiet.wav" mixed_10dB
    rm -f "$d/other.wav" "$d/other_fit.wav" "$d/master_norm.wav"
  } > "$d/list.tsv"
}
export -f make_one

count=${#sources[@]}
for ((i = 0; i < count; ++i)); do
  echo "$i ${sources[$i]} ${sources[$(((i + 1) % count))]}"
done | xargs -P 4 -n 3 bash -c 'make_one "'"$out"'" "$0" "$1" "$2"'

# Independent noise bursts of one length and colour: never the same sound.
mkdir -p "$out/noise"
for colour in whitenoise pinknoise brownnoise; do
  for len in 0.3 1 3; do
    for take in a b; do
      f="$out/noise/$colour-$len-$take.wav"
      sox -q -n -r 44100 -b 16 "$f" synth "$len" "$colour" vol 0.5
      echo -e "$f\tnoise-$colour-$len-$take\tnoise\t0"
    done
  done
done > "$out/noise/list.tsv"
cat "$out"/r*/list.tsv "$out/noise/list.tsv" > "$out/list.tsv"
echo "$count recordings, $(wc -l < "$out/list.tsv") files in $out/list.tsv"
