// Finding the project's test sound server (scripts/pulse-test-server.sh).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/winmm/WaveExtensions.h"
#include "platform/winmm/WaveAudio.h"

namespace winmmtest {

// The private server's folder (scripts/pulse-test-server.sh, scripts/pipewire-test-server.sh).
inline std::string TestServerDir() {
    const char* d = std::getenv("PLIMO_PULSE_DIR");
    return d ? d : "/tmp/plimo-pulse-" + std::to_string(getuid());
}

// Points the sound library (and ALSA's "default" through it) at the private server when the
// caller has not exported it, as the server's script would.
inline void UseTestServer() {
    const std::string dir = TestServerDir();
    if (!std::getenv("PULSE_SERVER") && access((dir + "/native").c_str(), F_OK) == 0) {
        setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
        setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    }
    // A PipeWire test server's own socket.
    if (!std::getenv("PIPEWIRE_RUNTIME_DIR") && access((dir + "/runtime/pipewire-0").c_str(), F_OK) == 0) {
        setenv("PIPEWIRE_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
        setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);
    }
    if (!std::getenv("ALSA_CONFIG_PATH") && access((dir + "/alsa.conf").c_str(), F_OK) == 0)
        setenv("ALSA_CONFIG_PATH", (dir + "/alsa.conf").c_str(), 1);
}

// Uses the private server and tells whether both directions can be opened. The backend is the
// one PLIMO_AUDIO_BACKEND names, else the program's own choice.
inline bool AudioServerReachable() {
    UseTestServer();
    return waveOutGetNumDevs() > 0 && waveInGetNumDevs() > 0;
}

// The private server's process that the backend talks to, from its folder (PipeWire's daemon
// for the native PipeWire backend); 0 when it is not known.
inline pid_t AudioServerPid() {
    const std::string dir = TestServerDir();
    const bool native = AudioBackend() == AudioBackendKind::Pipewire;
    FILE* f = std::fopen((dir + (native ? "/pipewire.pid" : "/pid")).c_str(), "r");
    if (!f) return 0;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
    std::fclose(f);
    return static_cast<pid_t>(pid);
}

// A private server of its own for a test, of the family the test server is (a PipeWire one holds
// its daemon's pid): the script that runs it in `dir`, and the variable and value that point the
// backend at it.
struct OwnServer {
    std::string script, variable, value;
};
inline OwnServer OwnServerIn(const std::string& dir) {
    const bool pipewire = access((TestServerDir() + "/pipewire.pid").c_str(), F_OK) == 0;
    const std::string script = pipewire ? "/scripts/pipewire-test-server.sh" : "/scripts/pulse-test-server.sh";
    if (AudioBackend() == AudioBackendKind::Pipewire) return {script, "PIPEWIRE_RUNTIME_DIR", dir + "/runtime"};
    return {script, "PULSE_SERVER", "unix:" + dir + "/native"};
}

// Audio tests fail without a server, unless it is declared optional.
inline bool AudioOptional() {
    const char* v = std::getenv("PLIMO_AUDIO_OPTIONAL");
    return v && std::string(v) == "1";
}

}  // namespace winmmtest

// In a test body or SetUp: skip or fail when there is no server.
#define PLIMO_REQUIRE_AUDIO_SERVER()                                                                    \
    do {                                                                                                \
        if (!::winmmtest::AudioServerReachable()) {                                                    \
            if (::winmmtest::AudioOptional()) GTEST_SKIP() << "no sound server (PLIMO_AUDIO_OPTIONAL=1)"; \
            FAIL() << "no sound server: run scripts/pulse-test-server.sh start";                       \
        }                                                                                               \
    } while (0)
