#!/usr/bin/env bash
# Figures of an idle window under Xvfb: frames per second and frame time (from
# the main thread's one 8 ms sleep per frame, counted with strace), and the
# process's CPU use, over a few seconds after start-up.
#
#   tests/app/window_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
seconds=${2:-10}
app=$build/src/app/talvonesku
home=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  [ -z "$app_pid" ] || kill -TERM "$app_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

exec 5< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null & echo "$!")
read -r xvfb_pid <&5
read -r display <&5
export DISPLAY=:$display
XDG_DATA_HOME=$home SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy "$app" >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 300); do # up to 30 s for the window to show
  xwininfo -root -tree 2>/dev/null | grep -q '"Talvo Nesku"' && break
  sleep 0.1
done
sleep 2 # past start-up

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds" # CPU alone, without strace attached
after=$(ticks)
sleeps=$(timeout -s INT "$seconds" strace -e trace=clock_nanosleep,nanosleep -p "$app_pid" 2>&1 \
  | grep -c -E 'tv_nsec=8000000' || true)
renderer=$(grep -q -E 'swrast|gallium|llvmpipe' "/proc/$app_pid/maps" && echo "OpenGL (Mesa llvmpipe)" || echo "not OpenGL")
awk -v n="$sleeps" -v s="$seconds" -v t=$((after - before)) -v hz="$hz" -v r="$renderer" 'BEGIN {
  printf "idle window, %d s: %.1f frames/s, %.2f ms per frame, CPU %.1f%% of one core, renderer %s\n",
    s, n / s, (n ? 1000 * s / n : 0), 100 * t / hz / s, r }'
