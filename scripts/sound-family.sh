# Sourced by install-deps.sh and test.sh: which sound server family the machine has, from its
# installed packages, else from the servers running. The tests use that family's test server
# alone, and the set-up never adds the other family beside it.
#   sound_family   sets family (pulseaudio, pipewire, or both where the machine has neither or
#                  both, as in CI) and family_why (one phrase saying why)
pkg_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Processes named NAME that are not one of our own test servers (those run from a plimo folder).
proc_running() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    tr '\0' ' ' <"$p/environ" 2>/dev/null | grep -q 'HOME=[^ ]*plimo-' && continue
    return 0
  done
  return 1
}

sound_family() {
  local pa=0 pw=0
  pkg_installed pulseaudio && pa=1
  pkg_installed pipewire-pulse && pw=1
  if [ $pa -eq 1 ] && [ $pw -eq 0 ]; then
    family=pulseaudio family_why="pulseaudio is installed: PulseAudio is the machine's sound server"
  elif [ $pw -eq 1 ] && [ $pa -eq 0 ]; then
    family=pipewire family_why="pipewire-pulse is installed: PipeWire is the machine's sound server"
  elif [ $pa -eq 1 ]; then
    family=both family_why="both pulseaudio and pipewire-pulse are installed"
  elif pkg_installed pipewire || proc_running pipewire || proc_running pipewire-pulse; then
    # PipeWire without its pulse server (screen sharing only): PulseAudio would be a second server.
    family=pipewire family_why="PipeWire is on the machine, without its pulse server"
  elif proc_running pulseaudio; then
    family=pulseaudio family_why="a PulseAudio server runs on the machine"
  else
    family=both family_why="the machine has no sound server, as in CI"
  fi
}
