// vantrel-get as a person runs it: exit statuses, files, output streams and
// Ctrl-C, against a real server on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "test_env.h"

#ifndef VANTREL_GET
#error "VANTREL_GET must name the vantrel-get executable"
#endif

using namespace vtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1048576;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    pid_t spawn(const std::vector<std::string>& args) {
        const std::string outPath = dir.file(".stdout"), errPath = dir.file(".stderr");
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(VANTREL_GET)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VANTREL_GET, argv.data());
            _exit(127);
        }
        return pid;
    }
    Outcome finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(dir.file(".stdout"));
        r.err = readFile(dir.file(".stderr"));
        return r;
    }
    Outcome run(const std::vector<std::string>& args) { return finish(spawn(args)); }

    std::vector<RequestRecord> gets(const std::string& path) {
        std::vector<RequestRecord> out;
        for (auto& r : server.requests(path))
            if (r.method == "GET") out.push_back(r);
        return out;
    }

    // Bytes stored as the resume file records them (the records are
    // little-endian position and end, segments adjacent from 0), or -1.
    static std::int64_t savedBytes(const std::string& resumePath) {
        const std::string records = readFile(resumePath);
        if (records.empty() || records.size() % 16 != 0) return -1;
        auto number = [&](size_t at) {
            std::uint64_t u = 0;
            for (int i = 7; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(records[at + i]);
            return static_cast<std::int64_t>(u);
        };
        std::int64_t stored = 0, start = 0;
        for (size_t at = 0; at < records.size(); at += 16) {
            stored += number(at) - start;
            start = number(at + 8);
        }
        return stored;
    }

    TestServer server;
    TempDir dir;
};

TEST_F(CliTest, DownloadsToTheNameInTheUrlAndPrintsOnlyOnStandardError) {
    Resource r;
    r.body = randomBytes(3 * MiB + 5, 40);
    server.set("/dir/data.bin", r);
    Outcome quiet = run({"-n", "4", "-k", "512K", server.url("/dir/data.bin?x=1")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(readFile(dir.file("data.bin")), r.body);
    EXPECT_FALSE(fileExists(dir.file("data.bin.tmp")));
    EXPECT_FALSE(fileExists(dir.file("data.bin.cfg")));
    EXPECT_EQ(quiet.out, "");  // the library's lines are hidden
    EXPECT_NE(quiet.err.find("saved data.bin"), std::string::npos) << quiet.err;
    EXPECT_EQ(gets("/dir/data.bin").size(), 7u);  // 3 MiB + 5 in 512 KiB segments

    Outcome verbose = run({"-v", "-q", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(verbose.status, 1);  // -v and -q do not go together
    Outcome shown = run({"-v", "-k", "1M", server.url("/dir/data.bin"), "second.bin"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("0-1048575\r\n"), std::string::npos) << shown.out;
    EXPECT_EQ(readFile(dir.file("second.bin")), r.body);
}

TEST_F(CliTest, FailuresHaveTheirOwnStatusAndSendNothingWhenRefusedEarly) {
    Resource missing;
    missing.status = 404;
    server.set("/gone", missing);
    Resource ok;
    ok.body = "content";
    server.set("/ok", ok);
    server.set("/%2e%2e", ok);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool requestsSent;
    };
    const Case cases[] = {
        {"404", {server.url("/gone"), "x"}, 2, true},
        {"missing directory", {server.url("/ok"), "no/such/dir/x"}, 5, false},
        {"segment size 0", {"-k", "0", server.url("/ok")}, 1, false},
        {"connections 0", {"-n", "0", server.url("/ok")}, 1, false},
        {"header without --simple", {"-H", "X-A: 1", server.url("/ok")}, 1, false},
        {"name that leaves the directory", {server.url("/%2e%2e")}, 1, false},
        {"not http", {"file:///etc/hostname", "x"}, 1, false},
    };
    for (const Case& c : cases) {
        server.clearLog();
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(!server.requests().empty(), c.requestsSent) << c.name;
        EXPECT_NE(r.err.find("vantrel-get: "), std::string::npos) << c.name;
    }
    Outcome r = run({server.url("/gone"), "x"});
    EXPECT_NE(r.err.find(server.url("/gone")), std::string::npos) << r.err;  // names the URL
}

TEST_F(CliTest, SimpleModeStatusesAndHeader) {
    Resource ok;
    ok.body = "one request";
    server.set("/s", ok);
    Resource teapot;
    teapot.status = 418;
    server.set("/t", teapot);
    Outcome good = run({"--simple", "-H", "X-Key: v1", server.url("/s"), "s.txt"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(readFile(dir.file("s.txt")), "one request");
    auto log = server.requests("/s");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("x-key"), "v1");
    EXPECT_EQ(log[0].range, "");
    Outcome bad = run({"--simple", server.url("/t"), "t.txt"});
    EXPECT_EQ(bad.status, 8) << bad.err;
    EXPECT_FALSE(fileExists(dir.file("t.txt")));
}

TEST_F(CliTest, CtrlCKeepsTheWorkFilesAndTheSameCommandContinues) {
    Resource slow;
    slow.body = randomBytes(8 * MiB, 41);
    slow.rateBytesPerSec = MiB;
    server.set("/big", slow);
    const std::vector<std::string> command = {"-n", "4", "-k", "2M", server.url("/big")};
    pid_t pid = spawn(command);
    // Some bytes in, as the checkpoint says (the limit only keeps a broken
    // build from hanging).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (savedBytes(dir.file("big.cfg")) <= 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(savedBytes(dir.file("big.cfg")), 0);
    const auto sent = Clock::now();
    kill(pid, SIGINT);
    // Ctrl-C ended the job before its end (about 2 s at this rate): no
    // finished file, and what was saved is less than the file.
    Outcome stopped = finish(pid);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("again"), std::string::npos) << stopped.err;
    EXPECT_FALSE(fileExists(dir.file("big")));
    ASSERT_TRUE(fileExists(dir.file("big.tmp")));
    ASSERT_TRUE(fileExists(dir.file("big.cfg")));
    EXPECT_LT(savedBytes(dir.file("big.cfg")), 8 * MiB);

    Resource fast;
    fast.body = slow.body;
    server.set("/big", fast);
    const std::int64_t before = server.bodyBytesSent();
    Outcome again = run(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir.file("big")), slow.body);
    EXPECT_LT(server.bodyBytesSent() - before, 8 * MiB);  // only what was missing
    for (const auto& r : gets("/big")) {
        if (r.arrival > sent) {
            EXPECT_NE(r.range.find("bytes="), std::string::npos);
        }
    }
}

}  // namespace
