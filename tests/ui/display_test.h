// The base of every test that needs the X display: skipped without one, and the GUI application
// made before the test's own set-up runs.
#pragma once

#include <gtest/gtest.h>

#include <QtGlobal>

#include "player_process.h"

namespace talvo::test {

class DisplayTest : public ::testing::Test {
  protected:
    void SetUp() final {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            GTEST_SKIP() << "needs an X display (Xvfb)";
        }
        guiApp();
        SetUpOnDisplay();
    }

    // The test's own set-up, run only where there is a display.
    virtual void SetUpOnDisplay() {}
};

}  // namespace talvo::test
