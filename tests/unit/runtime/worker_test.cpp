/*
 * Shows that a Worker runs its jobs on another thread and hands results back to the caller's, and
 * that neither a vanished context nor a throwing job upsets it. Replies need the test thread's
 * event loop, which waitFor() keeps running until its condition holds or time is up.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <memory>
#include <stdexcept>

#include "core/runtime/error_guard.h"
#include "core/runtime/worker.h"
#include "support/qt_test_app.h"

using talvo::Worker;
using talvo::test::qtApp;
using talvo::test::waitFor;

TEST(Worker, RunsTheJobOnItsThreadAndRepliesOnTheCallersThread) {
    qtApp();
    Worker worker(QStringLiteral("test worker"));
    QObject context;
    QThread* jobThread = nullptr;
    QThread* replyThread = nullptr;
    // Zero stands for "no reply yet", so the job has to return something else.
    int answer = 0;
    worker.run(
        [&jobThread] {
            jobThread = QThread::currentThread();
            return 42;
        },
        &context,
        [&](int value) {
            replyThread = QThread::currentThread();
            answer = value;
        });
    ASSERT_TRUE(waitFor([&] { return answer != 0; }));
    EXPECT_EQ(answer, 42);
    EXPECT_NE(jobThread, QThread::currentThread());
    EXPECT_EQ(replyThread, QThread::currentThread());
}

TEST(Worker, DropsTheReplyWhenTheContextIsGone) {
    qtApp();
    Worker worker(QStringLiteral("test worker"));
    auto context = std::make_unique<QObject>();
    bool replied = false;
    bool jobDone = false;
    worker.run(
        [&jobDone] {
            // Keeps the job busy while the context is destroyed below, so the reply finds it gone.
            QThread::msleep(50);
            jobDone = true;
            return 1;
        },
        context.get(), [&](int) { replied = true; });
    context.reset();
    ASSERT_TRUE(waitFor([&] { return jobDone; }));
    // The flag is set before the job returns, so a reply could still follow; 100 ms more give a
    // wrong one time to show.
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(replied);
}

TEST(Worker, AJobThatThrowsIsReportedAndTheWorkerGoesOn) {
    qtApp();
    // Atomic because the job throws on the worker's thread while the test reads the count on its
    // own.
    std::atomic<int> reports{0};
    auto previous = talvo::ErrorGuard::setHandler([&](const talvo::CapturedError&) { ++reports; });
    Worker worker(QStringLiteral("test worker"));
    QObject context;
    int answer = 0;
    worker.post([] { throw std::logic_error("job failed"); });
    worker.run([] { return 7; }, &context, [&](int value) { answer = value; });
    // The result is kept and checked later, so that a failed wait cannot skip restoring the
    // handler, which refers to the local counter.
    const bool done = waitFor([&] { return answer == 7; });
    talvo::ErrorGuard::setHandler(previous);
    EXPECT_TRUE(done);
    EXPECT_EQ(reports.load(), 1);
}
