/*
 * Tests spawning children: which descriptors they inherit, running a program from an already open
 * file, spawn errors, exit status and kill, reaping of a dropped child, and collecting both output
 * streams. Each test reads the child's stdout to its end with read_all before waiting, so a full
 * pipe cannot hold the child up. A dropped child is checked from outside through the /proc state
 * letter that process_state reads.
 */
#include "common/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process_stat.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

// Reads until read returns 0 at end of file; a -1 also ends the loop, so an error yields whatever
// arrived before it rather than a failure.
std::string read_all(UniqueFd fd) {
    std::string out;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd.get(), buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// The state letter of /proc/PID/stat, or '-' once the pid is gone.
char process_state(unsigned pid) {
    const auto stat = read_process_stat(pid);
    return stat ? stat->state : '-';
}

TEST(ChildProcess, TheChildSeesOnlyItsStandardDescriptors) {
    // Descriptors that the client holds without close-on-exec (libraries open such) must not
    // reach the child either.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Neither the /dev/null descriptor above nor these pipe ends get close-on-exec, so a child
    // that inherited them would print more than 0 1 2.
    int leaky_pipe[2];
    ASSERT_EQ(0, ::pipe(leaky_pipe));
    auto child = ChildProcess::spawn(SpawnRequest{TAMRI_RUNTIME_TEST_HELPER, {"fds"}, std::nullopt});
    ASSERT_TRUE(child) << child.error().message();
    const std::string output = read_all((*child)->take_stdout());
    auto status = (*child)->wait();
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ("0 1 2\n", output);
}

// A child started from an open file runs that file, whatever was renamed over its path since,
// and an executable receives no descriptor of the client, not even the one it was started from.
TEST(ChildProcess, AChildStartedFromAnOpenFileRunsThatFile) {
    test::Sandbox sandbox;
    const std::filesystem::path program = sandbox / "program";
    std::filesystem::copy_file(TAMRI_RUNTIME_TEST_HELPER, program);
    test::write_file(sandbox / "script", "#!/bin/sh\necho script\n");
    ::chmod((sandbox / "script").c_str(), 0755);
    test::write_file(sandbox / "other", "#!/bin/sh\necho other\n");
    ::chmod((sandbox / "other").c_str(), 0755);
    const struct {
        std::filesystem::path path;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {{program, {"fds"}, "0 1 2\n"}, {sandbox / "script", {}, "script\n"}};
    for (const auto& c : cases) {
        // The file is opened before its path is replaced: copying other to next and renaming next
        // over the path leaves this descriptor on the original content, so printing other would
        // mean the spawn went by path.
        const UniqueFd file(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        std::filesystem::copy_file(sandbox / "other", sandbox / "next");
        std::filesystem::rename(sandbox / "next", c.path);
        SpawnRequest request{c.path, c.args, std::nullopt};
        request.program_file = file.get();
        auto child = ChildProcess::spawn(request);
        ASSERT_TRUE(child) << c.path << ": " << child.error().message();
        EXPECT_EQ(c.output, read_all((*child)->take_stdout())) << c.path;
        auto status = (*child)->wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << c.path;
    }
    // A file that cannot be executed is the spawn's error, as by path.
    test::write_file(sandbox / "plain", "#!/bin/sh\nexit 0\n");
    // plain gets no chmod, and spawning it through its descriptor is expected to fail with EACCES,
    // as the path case in the next test does.
    const UniqueFd plain(::open((sandbox / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    SpawnRequest request{sandbox / "plain", {}, std::nullopt};
    request.program_file = plain.get();
    auto refused = ChildProcess::spawn(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(EACCES, refused.error().value());
}

TEST(ChildProcess, AProgramThatCannotBeExecutedIsAnErrorOfTheSpawn) {
    test::Sandbox sandbox;
    test::write_file(sandbox / "plain", "#!/bin/sh\nexit 0\n");
    ::chmod((sandbox / "plain").c_str(), 0644);
    const struct {
        const char* name;
        std::filesystem::path program;
        int error;
    } cases[] = {{"missing", sandbox / "missing", ENOENT}, {"not executable", sandbox / "plain", EACCES}};
    for (const auto& c : cases) {
        // error().value() is compared with the errno constant, so a missing file must give ENOENT
        // and a 0644 file EACCES, both from spawn itself.
        auto child = ChildProcess::spawn(SpawnRequest{c.program, {}, std::nullopt});
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(c.error, child.error().value()) << c.name;
    }
}

TEST(ChildProcess, TheExitStatusIsKeptAndAKillAfterItIsANoOp) {
    auto child = ChildProcess::spawn(SpawnRequest{"/bin/sh", {"-c", "exit 3"}, std::nullopt});
    ASSERT_TRUE(child);
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(std::optional<int>(3), status->code);
    // The child is already reaped, so kill is expected to report nothing, and try_wait afterwards
    // still gives the kept code 3.
    EXPECT_FALSE((*child)->kill());
    auto again = (*child)->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(std::optional<int>(3), (**again).code);

    auto killed = ChildProcess::spawn(SpawnRequest{"/bin/sleep", {"30"}, std::nullopt});
    ASSERT_TRUE(killed);
    // The 30-second sleep is still running, so try_wait succeeds with an empty status; the kill
    // then ends it and wait reports SIGKILL with no exit code.
    auto running = (*killed)->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    EXPECT_FALSE((*killed)->kill());
    auto ended = (*killed)->wait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->code);
    EXPECT_EQ(std::optional<int>(SIGKILL), ended->signal);
}

TEST(ChildProcess, ADroppedChildIsReapedOnceItEnds) {
    unsigned pid = 0;
    {
        auto child = ChildProcess::spawn(SpawnRequest{"/bin/sleep", {"0.2"}, std::nullopt});
        ASSERT_TRUE(child);
        // Only the pid outlives the scope; the ChildProcess is destroyed while sleep still has
        // about 0.2 seconds to run.
        pid = (*child)->pid();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie keeps its /proc entry with state Z, so only reaping makes process_state return '-';
    // polling every 20 ms for up to 10 seconds gives that time to happen.
    while (process_state(pid) != '-' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ('-', process_state(pid)) << "the child is left as a zombie";
}

TEST(ChildProcess, BothOutputsAreCollectedInFull) {
    // More than a pipe holds on each stream, so reading one after the other would stall.
    auto run = run_to_completion(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; printf x; kill -9 $$"});
    ASSERT_TRUE(run) << run.error().message();
    // 300000 zero bytes plus the x give 300001 on stdout and 200000 on stderr; kill -9 $$ ends the
    // shell itself, so output is collected in full while no exit code is reported.
    EXPECT_EQ(300001u, run->stdout_bytes.size());
    EXPECT_EQ(200000u, run->stderr_bytes.size());
    EXPECT_FALSE(run->exit_code) << "a signal ended it";
}

} // namespace
} // namespace tamri
