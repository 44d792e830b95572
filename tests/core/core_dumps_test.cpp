#include "core/core_dumps.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/process_figures.h"

namespace quillory {
namespace {

// In a child, so that the test program itself stays as it was.
TEST(CoreDumpsTest, DisableLeavesNoCoreLimitAndAnUndumpableProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        failures += CoreDumps::disabled() ? 1 : 0;  // not yet
        failures += CoreDumps::disable() ? 0 : 2;
        failures += CoreDumps::disabled() ? 0 : 4;
        failures += testing::coreLimits(::getpid()) == "0 0" ? 0 : 8;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: already disabled, 2: disable failed, 4: not disabled after, "
                                         "8: /proc/self/limits does not show 0 0";
}

}  // namespace
}  // namespace quillory
