#pragma once
// The Qt application object of a test program, made once by a global test environment so that it
// outlives every test (Qt allows one per process), with a private state folder so diagnostic
// lines stay out of the user's own log. Graphical applications run on the offscreen platform.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/temp_directory.h"

namespace quillory::testing {

// Application is QCoreApplication, QGuiApplication or QApplication.
template <typename Application>
class QtApplicationEnvironment : public ::testing::Environment {
public:
    // prepare runs just before the application is made, once XDG_STATE_HOME names the state
    // folder: the place to set up the rest of the process environment.
    explicit QtApplicationEnvironment(std::string programName, std::function<void()> prepare = {})
        : programName_(std::move(programName)), prepare_(std::move(prepare)) {
        argv_[0] = programName_.data();
    }

    void SetUp() override {
        state_.emplace(programName_);
        ASSERT_FALSE(state_->path().empty());
        ::setenv("XDG_STATE_HOME", state_->path().c_str(), 1);
        // Only graphical applications have screens, and so a platform to pick. (Testing for
        // QGuiApplication as a base would mean including it, which turns qApp into a cast to it.)
        if constexpr (requires { Application::primaryScreen(); }) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (prepare_) prepare_();
        application_ = std::make_unique<Application>(argc_, argv_);
    }
    void TearDown() override {
        application_.reset();
        state_.reset();
    }

private:
    std::string programName_;
    std::function<void()> prepare_;
    // Qt keeps references to both for the application's life.
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::optional<TemporaryDirectory> state_;
    std::unique_ptr<Application> application_;
};

}  // namespace quillory::testing
