#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace talvo::test {

// A QCoreApplication for tests that need an event loop (made once per test program).
QCoreApplication& qtApp();

// Runs the event loop until `done` holds or `timeoutMs` passes; returns whether it held.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace talvo::test
