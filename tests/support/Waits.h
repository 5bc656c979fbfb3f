#pragma once

#include <QtGlobal>

// How long a test waits for another process or thread, scaled for the machine it runs on.
// The waits are written for a native run on an ordinary machine; under Wine every process
// start and every server call costs more, and on a small or loaded machine more again, so the
// run that knows it is slower sets ZEM_TEST_WAIT_SCALE (a whole number, 1 when unset). The
// waits only stop a test that would otherwise hang: a scaled wait changes no verdict of a
// test that ends.
inline int scaledWaitMs(int ms)
{
    bool ok = false;
    const int scale = qEnvironmentVariableIntValue("ZEM_TEST_WAIT_SCALE", &ok);
    return ok && scale > 1 ? ms * scale : ms;
}
