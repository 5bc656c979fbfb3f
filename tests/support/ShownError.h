#pragma once

#include "data/Error.h"

#include <QString>
#include <functional>

// The error that an action raised, as the default handler shows it; empty when it went through.
inline QString shownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const DatabaseError& e) {
        return e.message();
    }
    return {};
}
