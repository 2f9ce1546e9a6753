// The class library's timer over Qt's precise timers.
#pragma once

#include <QTimer>
#include <functional>

#include "platform/core/Types.h"

class TTimer {
public:
    TTimer();
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    DWORD Interval() const { return FInterval; }
    void SetInterval(DWORD Value);
    std::function<void()> OnTimer;
    void SetOnTimer(std::function<void()> Handler);
    // Whether a system timer runs: only with an interval from 1 to 2147483647 ms (the system
    // timer's longest period) while enabled with a handler.
    bool Running() const { return FTimer.isActive(); }

private:
    void UpdateTimer();
    QTimer FTimer;
    bool FEnabled = true;
    DWORD FInterval = 1000;
};
