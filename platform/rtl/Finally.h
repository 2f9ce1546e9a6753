// Runs a clean-up on every way out of a scope, exceptions included.
#pragma once

#include <exception>
#include <utility>

template <class F>
class Finally {
public:
    explicit Finally(F f) : FAction(std::move(f)), FUncaught(std::uncaught_exceptions()) {}
    ~Finally() noexcept(false)
    {
        if (!FArmed) return;
        if (std::uncaught_exceptions() == FUncaught) {
            FAction();
            return;
        }
        // Unwinding already: the first failure is the one the caller hears of.
        try {
            FAction();
        } catch (...) {
        }
    }
    void Dismiss() { FArmed = false; }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F FAction;
    int FUncaught;
    bool FArmed = true;
};
