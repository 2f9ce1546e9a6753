#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only adds: nothing is removed, replaced or
# downgraded, and no service or socket ends up enabled that was not before.
#   scripts/install-deps.sh run    what builds and runs the program (deps/run.txt)
#   scripts/install-deps.sh test   that, what the tests add (deps/test.txt) and the test sound
#                                  server of the machine's own family (both where it has none)
# Safe to run again: it does nothing when everything is there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
me=$(basename "$0")
. "$here/sound-family.sh"

set_name=${1:-test}
lists=("$here/deps/run.txt")
case "$set_name" in
  run) ;;
  test)
    lists+=("$here/deps/test.txt")
    sound_family
    case "$family" in
      pulseaudio) lists+=("$here/deps/server-pulseaudio.txt") ;;
      pipewire) lists+=("$here/deps/server-pipewire.txt") ;;
      both) lists+=("$here/deps/server-pulseaudio.txt" "$here/deps/server-pipewire.txt") ;;
    esac
    ;;
  *)
    echo "usage: $me run|test" >&2
    exit 2
    ;;
esac

mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  pkg_installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Recommends stay out: they are what brings a sound server or a daemon along.
apt_install=(apt-get install -y --no-remove --no-install-recommends)

# sudo resets the environment, so the front end goes through env; without a password-free
# sudo nothing here can install, and a prompt would only hang an unattended run.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  if command -v sudo >/dev/null 2>&1; then why="sudo is not allowed without a password"; else why="sudo is not installed"; fi
  echo "$me: missing Debian packages, and $why. Run as root, then start again:" \
    "bash $here/$me $set_name" \
    "(or: apt-get update && DEBIAN_FRONTEND=noninteractive ${apt_install[*]} ${missing[*]})" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq

# A dry run first: what apt would remove to install these is named, and nothing is changed.
if ! plan=$("${as_root[@]}" "${apt_install[@]}" -s "${missing[@]}" 2>&1); then
  removed=$("${as_root[@]}" apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null |
    awk '/^Remv /{printf "%s%s", sep, $2; sep=" "}')
  if [ -n "$removed" ]; then
    echo "$me: installing ${missing[*]} would remove $removed, which this set-up never does;" \
      "nothing was changed. Choose yourself what to keep (apt-get install -s ${missing[*]} shows" \
      "the conflict), or set up and test in a container or another machine." >&2
  else
    echo "$me: apt cannot install ${missing[*]} without changing installed packages; nothing was" \
      "changed. apt says: $(printf '%s\n' "$plan" | grep -E '^E:|conflicts|Depends:|Breaks:' | head -n 3 | tr '\n' ' ')" >&2
  fi
  exit 1
fi

# Packages enable their services and user units (pipewire.socket, pulseaudio.socket...) for every
# user as they install; whatever link is new is taken away again, so the machine starts what it did.
units_before=$(find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null | sort)
"${as_root[@]}" "${apt_install[@]}" "${missing[@]}"
new_units=$(find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null | sort | comm -13 <(printf '%s\n' "$units_before") -)
if [ -n "$new_units" ]; then
  "${as_root[@]}" rm -f $new_units
  echo "$me: left disabled what the packages enabled: $(printf '%s\n' "$new_units" | xargs -n1 basename | sort -u | tr '\n' ' ')"
fi
