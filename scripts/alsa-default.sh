# Sourced by the test server scripts: alsa_config DIR writes DIR/alsa.conf, the machine's own ALSA
# configuration with "default" (and its control) given to the pulse plugin, so that ALSA reaches
# the test server that PULSE_SERVER names even where the machine gives "default" to another (as
# pipewire-alsa does on a PipeWire desktop). A process uses it through ALSA_CONFIG_PATH.
alsa_config() {
    cat >"$1/alsa-default.conf" <<'CONF'
pcm.!default { type pulse }
ctl.!default { type pulse }
CONF
    # The machine's files are all loaded by its one top-level hook; a second one loads ours last.
    cat >"$1/alsa.conf" <<CONF
<confdir:alsa.conf>
@hooks.1 { func load files [ "$1/alsa-default.conf" ] }
CONF
}
