#include <gtest/gtest.h>

#include <vector>

int main(int argc, char** argv) {
#ifdef HOTSTART_TEST_SELF
    // A death test in the thread-safe style runs this program again from its
    // first argument. Cross-built, the build machine cannot run it directly:
    // the child starts through the script that runs it under the emulator.
    // A copy: the process's own argv[0] still names the program (stack traces).
    std::vector<char*> args(argv, argv + argc + 1);
    args[0] = const_cast<char*>(HOTSTART_TEST_SELF);
    argv = args.data();
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
