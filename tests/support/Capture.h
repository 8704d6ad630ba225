// What a piece of a test printed: the console lines of the product's log, a sample client's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kestest {

// Captures standard output from its making until Take, or its end: a failed ASSERT or an exception
// on the way ends the capture too, so that the next capture can begin.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // What was printed since the capture began; the capture ends.
    std::string Take() {
        taken_ = true;
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Runs fn with standard output captured; returns what it printed.
template <class Fn>
std::string capturedStdout(Fn fn) {
    StdoutCapture capture;
    fn();
    return capture.Take();
}

}  // namespace kestest
