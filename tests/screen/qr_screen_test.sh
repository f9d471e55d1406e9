#!/bin/bash
# Reads the QR symbol off real screens. ozrin runs in xterm, on the pty that
# xterm gives it, under a virtual X server, once for every combination of
# theme (dark, light, reverse video), font (DejaVu Sans Mono, the Terminus
# bitmap font) and size (12 and 16 pixels), plus two runs that check the
# colour variables: colour forced into a pipe on a light theme, and
# NO_COLOR's plain glyphs on a dark one. A screenshot of the window is
# decoded with zbarimg, and the text must be the payload that the report
# lines of the same run give.
#
# usage: qr_screen_test.sh OZRIN_BINARY LSCPU_FIXTURE SHOT_DIR [EMULATOR]
# EMULATOR (a cross build's, such as qemu-aarch64-static) starts ozrin.
# Exit status 0 when every screenshot decodes, 1 otherwise (the screenshots
# that failed are kept in SHOT_DIR and named), 77 when a tool is missing.
set -u

ozrin=$1
lscpu_fixture=$2
shot_dir=$3
emulator=${4:-}

for tool in Xvfb xterm xwd zbarimg script unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (sh build.sh test installs it)"
    exit 77
  fi
done
if [ ! -e /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf ]; then
  echo "SKIP: DejaVu Sans Mono is not installed (fonts-dejavu-core)"
  exit 77
fi
if [ ! -e /usr/share/fonts/X11/misc/ter-u16n_unicode.pcf.gz ]; then
  echo "SKIP: the Terminus bitmap font is not installed (xfonts-terminus)"
  exit 77
fi

if [ -n "$emulator" ] && ! emulator=$(command -v "$emulator"); then
  echo "SKIP: the emulator ${4} is not installed"
  exit 77
fi

work=$(mktemp -d /tmp/ozrin-screen.XXXXXX)
xvfb_pid=""
xterm_pid=""
cleanup() {
  [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$shot_dir"

# A staged machine, so that every run prints the same, realistic report:
# fake programs on PATH and, where a private mount namespace can be had, a
# release file in an overlay on /etc (the host's /etc never changes).
mkdir -p "$work/bin" "$work/etc-upper" "$work/etc-work"
# PATH holds nothing but these: shell built-ins and absolute paths only.
cat >"$work/bin/lscpu" <<EOF
#!/bin/sh
exec /bin/cat '$lscpu_fixture'
EOF
cat >"$work/bin/uname" <<'EOF'
#!/bin/sh
case "$1" in
  -r) echo 6.1.0-28-amd64 ;;
  *) echo x86_64 ;;
esac
EOF
cat >"$work/bin/systemd-detect-virt" <<'EOF'
#!/bin/sh
echo none
exit 1
EOF
chmod +x "$work/bin/"*
# ozrin runs with nothing but the staged programs on PATH: the emulator is
# named by its full path.
if [ -n "$emulator" ]; then
  printf '#!/bin/sh\nexec %s %s "$@"\n' "'$emulator'" "'$ozrin'" >"$work/ozrin-emulated"
  chmod +x "$work/ozrin-emulated"
  ozrin=$work/ozrin-emulated
fi
printf 'CaldraOS Linux Server release 9.4 (Final)\n' >"$work/etc-upper/caldraos-release"

# Runs inside xterm: ozrin on a pty of its own (script copies what it prints
# to xterm and to a log), then the cursor hidden and the window id handed
# back; the shell waits to be released so the screen stays as it is.
cat >"$work/run.sh" <<'EOF'
#!/bin/sh
# $1: the log, $2: the marker file, $3: colour (ozrin on the pty), pipe
# (FORCE_COLOR=1, into a pipe) or nocolor (NO_COLOR=1)
cd "$WORK" || exit 1
if unshare --mount sh -c "mount --make-rprivate / && mount -t overlay overlay \
    -o lowerdir=/etc,upperdir=$WORK/etc-upper,workdir=$WORK/etc-work /etc" 2>/dev/null; then
  staged=yes
else
  staged=no
fi
ozrin_cmd="env PATH=$WORK/bin '$OZRIN'"
[ "$3" = pipe ] && ozrin_cmd="env PATH=$WORK/bin FORCE_COLOR=1 '$OZRIN' | cat"
[ "$3" = nocolor ] && ozrin_cmd="env PATH=$WORK/bin NO_COLOR=1 '$OZRIN'"
if [ "$staged" = yes ]; then
  inner="mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=$WORK/etc-upper,workdir=$WORK/etc-work /etc && $ozrin_cmd"
  script -qfec "unshare --mount sh -c \"$inner\"" "$1"
else
  script -qfec "$ozrin_cmd" "$1"
fi
printf '\033[?25l'
echo "$WINDOWID $staged" >"$2.tmp" && mv "$2.tmp" "$2"
i=0
while [ ! -e "$2.release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
EOF
chmod +x "$work/run.sh"

# One virtual screen for all runs, on a free display number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -br 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "FAIL: Xvfb did not start:"
  cat "$work/xvfb.log"
  exit 1
fi
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
export WORK="$work" OZRIN="$ozrin"

# The payload that the report lines of a run give: the date of the Time
# line, the release without "Server" and "(Final)", the CPU's vendor and
# count with the memory, the kernel, and the machine kind as 1, 0 or -1.
expected_payload() {
  tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | awk '
    function value(line) { sub(/^[^:]*: ?/, "", line); return line }
    /^Release:/ { release = value($0) }
    /^Kernel:/ { kernel = value($0) }
    /^CPU:/ { cpu = value($0) }
    /^Memory:/ { memory = value($0) }
    /^KVM:/ { kvm = value($0) }
    /^Time:/ { time = value($0) }
    END {
      gsub(/Server/, "", release); gsub(/\(Final\)/, "", release)
      gsub(/[ \t]+/, " ", release); sub(/^ /, "", release); sub(/ $/, "", release)
      if (match(cpu, /\([0-9]+ cores\)$/)) {
        count = substr(cpu, RSTART + 1, RLENGTH - 8)
        split(cpu, words, " ")
        cpu = words[1] " (" count " C)"
      }
      if (time ~ /^[0-9]+\/[0-9]+\/[0-9]+ /) { time = substr(time, 1, 10); gsub(/\//, "", time) }
      else if (time == "") time = "unknown"
      flag = kvm == "Virtual Machine" ? 1 : kvm == "Physical Machine" ? 0 : -1
      printf "Time:%s\nOS:%s\nSpec:%s | %s\nKernel:%s\nKvm:%s\n", time, release, cpu, memory,
        kernel, flag
    }'
}

# One run: shoot NAME MODE, with the xterm options in the array `options`.
failures=0
runs=0
table=""
shoot() {
  local name=$1 mode=$2
  local log="$work/$name.log" marker="$work/$name.done" shot="$shot_dir/$name.xwd"
  runs=$((runs + 1))
  LC_ALL=C.UTF-8 xterm -u8 -geometry 80x44+0+0 "${options[@]}" \
    -xrm 'XTerm*cursorBlink: false' -e "$work/run.sh" "$log" "$marker" "$mode" &
  xterm_pid=$!
  for _ in $(seq 300); do
    [ -e "$marker" ] && break
    sleep 0.1
  done
  local result staged="?"
  if [ ! -e "$marker" ]; then
    result="no window"
  else
    local window decoded expected attempt
    read -r window staged <"$marker"
    expected=$(expected_payload "$log")
    # xterm paints a moment after the text arrives, later on a loaded
    # machine: a screenshot that does not decode is taken again, twice.
    for attempt in 1 2 3; do
      sleep "0.$((attempt * 3))"
      xwd -silent -id "$window" >"$shot"
      decoded=$(zbarimg --nodbus -q --raw -Sdisable -Sqrcode.enable "$shot" 2>/dev/null)
      [ "$decoded" = "$expected" ] && break
    done
    if [ "$decoded" = "$expected" ]; then
      result="ok"
      [ -n "${OZRIN_KEEP_SHOTS:-}" ] || rm -f "$shot"
    elif [ -z "$decoded" ]; then
      result="no decode"
    else
      result="wrong text"
      printf '%s: decoded\n%s\nexpected\n%s\n' "$name" "$decoded" "$expected"
    fi
  fi
  touch "$marker.release"
  wait "$xterm_pid" 2>/dev/null
  xterm_pid=""
  if [ "$result" != ok ]; then
    failures=$((failures + 1))
    echo "FAIL: $name: $result; screenshot kept: $shot"
  fi
  table+="$(printf '%-30s %-10s staged=%s' "$name" "$result" "$staged")"$'\n'
}

start=$(date +%s)
for size in 12 16; do
  for font in dejavu terminus; do
    for theme in dark light reverse; do
      case $font in
        dejavu) options=(-fa "DejaVu Sans Mono:pixelsize=$size") ;;
        terminus) options=(-fn "-xos4-terminus-medium-r-normal--$size-*-*-*-c-*-iso10646-1") ;;
      esac
      case $theme in
        dark) options+=(-fg white -bg black) ;;
        light) options+=(-fg black -bg white) ;;
        reverse) options+=(-rv) ;;
      esac
      shoot "xterm-$font-$size-$theme" colour
    done
  done
done
options=(-fa "DejaVu Sans Mono:pixelsize=12" -fg black -bg white)
shoot "xterm-dejavu-12-light-forced-pipe" pipe
options=(-fa "DejaVu Sans Mono:pixelsize=12" -fg white -bg black)
shoot "xterm-dejavu-12-dark-no-color" nocolor

printf '%s' "$table"
echo "$((runs - failures)) passed, $failures failed in $(($(date +%s) - start)) s"
[ "$failures" -eq 0 ]
