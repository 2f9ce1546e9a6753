#include "platform/gui/ExtCtrls.h"

#include "platform/gui/Forms.h"

TTimer::TTimer() {
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
        if (OnTimer) Guarded(OnTimer);
    });
}

void TTimer::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetInterval(DWORD Value) {
    if (Value == FInterval) return;
    FInterval = Value;
    UpdateTimer();
}

void TTimer::SetOnTimer(std::function<void()> Handler) {
    OnTimer = std::move(Handler);
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    FTimer.stop();
    // An interval of 0 never ticks; one beyond the system's longest period would come after
    // more than 24 days at the earliest, so it is not started at all.
    if (FInterval != 0 && FInterval <= 2147483647u && FEnabled && OnTimer)
        FTimer.start(static_cast<int>(FInterval));
}
